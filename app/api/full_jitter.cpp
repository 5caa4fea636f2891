#include "app/api/full_jitter.h"

#include <algorithm>
#include <cmath>

std::chrono::microseconds fullJitter(std::chrono::microseconds bound, const std::function<double()>& random)
{
    if (bound < std::chrono::microseconds(1))
        return std::chrono::microseconds(0);
    const double r = random();
    const double drawn = std::floor(r * (static_cast<double>(bound.count()) + 1.0));
    // A generator that strays outside [0, 1) still gives a delay within the bound.
    const auto micros = static_cast<std::chrono::microseconds::rep>(std::clamp(drawn, 0.0, static_cast<double>(bound.count())));
    return std::chrono::microseconds(micros);
}
