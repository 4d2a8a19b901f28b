/*
 * Tracks, in microseconds on a monotonic clock, when the bytes booked so far will have left the
 * line, and refuses a booking that would start too late.
 */
#include "linepace.h"

#include <QtGlobal>

LinePace::LinePace(int bytesPerSecond, int maxWaitMs)
    : m_bytesPerSecond(bytesPerSecond)
    , m_maxWaitMs(maxWaitMs)
{
    m_clock.start();
}

bool LinePace::take(int bytes, bool mayRefuse)
{
    const qint64 now = m_clock.nsecsElapsed() / 1000;
    const qint64 start = qMax(now, m_freeAtUs);
    if (mayRefuse && start - now > qint64(m_maxWaitMs) * 1000)
        return false;
    // Bookings queue end to end. For example, 3 bytes at 960 bytes a second add 3,125 µs after the
    // later of now and the line's free time.
    m_freeAtUs = start + qint64(bytes) * 1000000 / m_bytesPerSecond;
    return true;
}

int LinePace::msUntilFree() const
{
    const qint64 left = m_freeAtUs - m_clock.nsecsElapsed() / 1000;
    // Rounds up, so 1 µs still to go reads as 1 ms rather than 0.
    return left <= 0 ? 0 : int((left + 999) / 1000);
}
