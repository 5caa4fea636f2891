/*
 * Remembers what kind of failure the last node fetches had and until when no new one should start.
 * Each mark picks a step from the table of its kind, draws a jittered wait and stores its end as
 * wall time. The queries compare that end with the clock, so a back-off runs out by itself, while
 * kind and count stay until reset() or a failure of the other kind.
 */
#include "app/nodes/node_fetch_state.h"

#include "app/api/full_jitter.h"

#include <algorithm>

namespace {

using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const microseconds kTransientSteps[] = { seconds(30), seconds(60), seconds(120), seconds(300), seconds(600) };
const microseconds kRateLimitSteps[] = { minutes(5), minutes(15), minutes(30), minutes(60) };

} // namespace

NodeFetchState::NodeFetchState(Clock& clock, std::function<double()> random)
    : m_clock(clock)
    , m_random(std::move(random))
{
}

void NodeFetchState::reset()
{
    m_kind = Kind::none;
    m_count = 0;
    m_backoffEnd.reset();
}

void NodeFetchState::markTransientFailure()
{
    if (m_kind != Kind::transient) {
        m_count = 0;
        m_kind = Kind::transient;
    }
    // The count is read before mark() raises it: the first failure takes index 0 (30 s), the fifth
    // and later ones index 4 (600 s).
    mark(kTransientSteps[std::min(m_count, 4)]);
}

void NodeFetchState::markRateLimited()
{
    if (m_kind != Kind::rateLimited) {
        m_count = 0;
        m_kind = Kind::rateLimited;
    }
    mark(kRateLimitSteps[std::min(m_count, 3)]);
}

void NodeFetchState::mark(microseconds step)
{
    ++m_count;
    m_backoffEnd = nowMicros() + fullJitter(step, m_random).count();
}

bool NodeFetchState::inBackoff() const
{
    return m_backoffEnd && nowMicros() < *m_backoffEnd;
}

microseconds NodeFetchState::backoffRemaining() const
{
    if (!m_backoffEnd)
        return microseconds(0);
    return microseconds(std::max<qint64>(0, *m_backoffEnd - nowMicros()));
}

QString NodeFetchState::kindText() const
{
    switch (m_kind) {
    case Kind::transient:
        return QStringLiteral("transient");
    case Kind::rateLimited:
        return QStringLiteral("rateLimited");
    case Kind::none:
        break;
    }
    return QStringLiteral("none");
}
