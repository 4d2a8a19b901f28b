#include "statequestion.h"

#include <utility>

StateQuestion::StateQuestion(std::function<bool()> questionOpen, QObject *parent)
    : QObject(parent)
    , m_questionOpen(std::move(questionOpen))
{
    m_clock.start();
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(quietMs);
    m_quiet.setTimerType(Qt::PreciseTimer); // never sooner than the quiet time
    m_pulseEnd.setSingleShot(true);
    connect(&m_quiet, &QTimer::timeout, this, &StateQuestion::quietCame);
    connect(&m_pulseEnd, &QTimer::timeout, this, &StateQuestion::pulsesEnded);
}

void StateQuestion::setLineOpen(bool open)
{
    m_lineOpen = open;
    if (!open) {
        m_wanted = false;
        m_quiet.stop();
    }
}

void StateQuestion::want()
{
    if (!m_lineOpen)
        return;
    if (!m_wanted)
        m_wantedAt = m_clock.elapsed();
    m_wanted = true;
    restartQuiet();
}

void StateQuestion::lineBusy()
{
    if (m_wanted)
        restartQuiet();
}

void StateQuestion::restartQuiet()
{
    // A steady stream of commands or bytes would keep the line from ever falling quiet: the
    // question goes out anyway once it has waited stateWithinMs.
    const qint64 left = m_wantedAt + stateWithinMs - m_clock.elapsed();
    m_quiet.start(int(qBound(qint64(0), left, qint64(quietMs))));
}

void StateQuestion::quietCame()
{
    if (!m_wanted || !m_lineOpen)
        return;
    if (m_questionOpen()) {
        m_quiet.start(quietMs); // the last question is still open
        return;
    }
    m_wanted = false;
    emit ask();
}

void StateQuestion::pulseStarted(int seconds)
{
    // One timer for all pulses; ends that fall into the same tenth of a second share one
    // question.
    constexpr qint64 grain = 100;
    const qint64 end = m_clock.elapsed() + seconds * 1000 + quietMs;
    m_pulseEnds.insert((end + grain - 1) / grain * grain);
    const qint64 first = *m_pulseEnds.begin();
    m_pulseEnd.start(int(qMax<qint64>(0, first - m_clock.elapsed())));
}

void StateQuestion::pulsesEnded()
{
    const qint64 now = m_clock.elapsed();
    bool ended = false;
    while (!m_pulseEnds.empty() && *m_pulseEnds.begin() <= now) {
        m_pulseEnds.erase(m_pulseEnds.begin());
        ended = true;
    }
    if (ended)
        want();
    if (!m_pulseEnds.empty())
        m_pulseEnd.start(int(qMax<qint64>(0, *m_pulseEnds.begin() - now)));
}
