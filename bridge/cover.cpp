#include "cover.h"

#include <QtGlobal>

#include <cmath>

#include "commandencoder.h"
#include "relaystate.h"

Cover::Cover(Settings settings, Send send, Drop drop, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_send(std::move(send))
    , m_drop(std::move(drop))
{
    m_clock.start();
    m_end.setSingleShot(true);
    m_end.setTimerType(Qt::PreciseTimer);
    connect(&m_end, &QTimer::timeout, this, &Cover::arrived);
}

QString Cover::stateName(State state)
{
    switch (state) {
    case State::Stopped:
        return QStringLiteral("stopped");
    case State::Opening:
        return QStringLiteral("opening");
    case State::Closing:
        return QStringLiteral("closing");
    case State::Open:
        return QStringLiteral("open");
    case State::Closed:
        return QStringLiteral("closed");
    }
    return {};
}

int Cover::boardSeconds(qint64 ms)
{
    // A tenth more, at least 2 s: the motor reaches its end stop before the board lets go.
    const qint64 seconds = (ms + 999) / 1000;
    return int(qMin<qint64>(longestRunSeconds, seconds + qMax<qint64>(2, (seconds + 9) / 10)));
}

std::optional<int> Cover::position() const
{
    const auto p = reckoned();
    if (!p)
        return std::nullopt;
    return int(std::lround(*p));
}

std::optional<double> Cover::reckoned() const
{
    if (!m_position || m_settings.travelSeconds <= 0)
        return std::nullopt;
    if (!m_moving)
        return m_position;
    const double moved
        = double(m_clock.elapsed() - m_startedAt) * 100.0 / (m_settings.travelSeconds * 1000.0);
    return qBound(0.0, *m_position + (m_up ? moved : -moved), 100.0);
}

void Cover::halt()
{
    m_position = reckoned();
    if (m_moving)
        m_releasedAt = m_clock.elapsed();
    m_moving = false;
    m_end.stop();
}

void Cover::settle()
{
    const auto p = position();
    m_state = p == 100 ? State::Open : p == 0 ? State::Closed : State::Stopped;
}

qint64 Cover::boundMs() const
{
    return qint64(boardSeconds(qint64(m_settings.travelSeconds) * 1000)) * 1000;
}

qint64 Cover::pauseMs() const
{
    return qMax<qint64>(2000, qint64(m_settings.travelSeconds) * 100);
}

void Cover::run(bool up, std::optional<double> target)
{
    // The same way while the motor runs, or after a pause too short to count: it goes on, and
    // the whole run (the short pause counted in) stays within the travel time (on the
    // bridge's timer) and its bound (on the board's).
    const qint64 now = m_clock.elapsed();
    const bool sameWay = m_up == up && m_settings.travelSeconds > 0;
    const bool wasMoving = m_moving;
    const bool goingOn = sameWay && (m_moving || (m_releasedAt && now - *m_releasedAt < pauseMs()));
    const qint64 ranMs = goingOn ? now - m_motorSince : 0;
    halt();
    const int run = ++m_run;
    m_drop();
    qint64 ms = qint64(longestRunSeconds) * 1000;
    int seconds = 0;
    if (m_settings.travelSeconds > 0) {
        const qint64 travelMs = qint64(m_settings.travelSeconds) * 1000;
        ms = travelMs;
        if (target && m_position) {
            ms = qint64(std::llround(std::abs(*target - *m_position) / 100.0 * travelMs));
        } else if (goingOn) {
            // To the end: what the reckoned position leaves, and a tenth of the travel more to
            // set it right there, but never past the whole travel from where the run began.
            const qint64 left = m_position
                ? qint64(std::llround((up ? 100.0 - *m_position : *m_position) / 100.0 * travelMs))
                    + travelMs / 10
                : travelMs;
            ms = qMin(left, travelMs - ranMs);
        }
        if (goingOn) {
            // The board's own timer starts again with the new command: it may run only what the
            // bound leaves.
            ms = qMin(ms, travelMs - ranMs);
            seconds = int(qMin<qint64>(boardSeconds(ms), (boundMs() - ranMs) / 1000));
        }
    }
    if (ms <= 0) {
        if (goingOn && wasMoving)
            return arrived(); // at the end of its travel already: released now
        settle();
        emit changed();
        return;
    }
    if (seconds <= 0)
        seconds = boardSeconds(ms);
    const int channel = up ? m_settings.up : m_settings.down;
    m_send(CommandEncoder::timedRelay(channel, seconds), seconds,
           [this, run, up, ms, target, goingOn](bool written) {
               if (run != m_run)
                   return; // a later run or stop took over
               if (!written) {
                   settle();
                   emit changed();
                   return;
               }
               m_moving = true;
               m_up = up;
               m_startedAt = m_clock.elapsed();
               if (!goingOn)
                   m_motorSince = m_startedAt;
               m_target = target;
               m_state = up ? State::Opening : State::Closing;
               m_end.start(int(ms));
               emit changed();
           });
}

void Cover::arrived()
{
    const bool up = m_up;
    halt();
    if (m_settings.travelSeconds > 0)
        m_position = m_target ? *m_target : (up ? 100.0 : 0.0);
    m_target.reset();
    // Released at the run's end by the bridge, before the board's own timer would.
    const int channel = up ? m_settings.up : m_settings.down;
    m_send(CommandEncoder::channelCommand(RelayOperation::Release, RelayState::flags(1 << channel)),
           0, [](bool) {});
    if (m_settings.travelSeconds > 0)
        settle();
    else
        m_state = up ? State::Open : State::Closed;
    emit changed();
}

void Cover::stop()
{
    halt();
    ++m_run;
    m_drop();
    m_target.reset();
    m_send(CommandEncoder::channelCommand(
               RelayOperation::Release,
               RelayState::flags((1 << m_settings.up) | (1 << m_settings.down))),
           0, [](bool) {});
    settle();
    emit changed();
}

bool Cover::setPosition(int percent)
{
    const auto p = reckoned();
    if (!p || percent < 0 || percent > 100)
        return false;
    if (percent == 100 || percent == 0) {
        run(percent == 100, std::nullopt); // the whole travel: set right again
        return true;
    }
    run(percent > *p, double(percent));
    return true;
}

void Cover::readBack(int percent)
{
    if (m_position || m_moving || m_settings.travelSeconds <= 0 || percent < 0 || percent > 100)
        return;
    m_position = percent;
    settle();
    emit changed();
}
