#pragma once

// The randomised delay every back-off of the system draws: a whole number of microseconds
// from 0 to the bound inclusive, each equally likely. A bound below one microsecond gives zero
// without drawing. The caller passes its own generator of uniform numbers in [0, 1).

#include <chrono>
#include <functional>

std::chrono::microseconds fullJitter(std::chrono::microseconds bound, const std::function<double()>& random);
