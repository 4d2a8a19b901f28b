#include "relaychaser.h"

#include <array>

#include "boardlink.h"
#include "commandencoder.h"

RelayChaser::RelayChaser(BoardLink &link, QObject *parent)
    : QObject(parent)
    , m_link(&link)
{
    m_timer.setObjectName(QStringLiteral("Timer1"));
    m_timer.setInterval(1000);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &RelayChaser::tick);
}

void RelayChaser::start()
{
    m_testRunning = true;
    m_step = 0;
    if (!m_timer.isActive())
        m_timer.start();
    emit testRunningChanged(true);
}

void RelayChaser::stop()
{
    m_timer.stop();
    m_testRunning = false;
    m_step = 0;
    emit testRunningChanged(false);
    if (m_labelVisible) {
        m_labelVisible = false;
        emit labelShown(false);
    }
}

void RelayChaser::tick()
{
    if (!m_testRunning)
        return;
    // Each channel alone, then all off: "set state" with one flag, then with none.
    std::array<int, RelayState::channels> flags {};
    if (m_step % 2 == 0)
        flags[m_step / 2] = 1;
    // When the port has gone the write fails; the step is skipped and the rhythm kept.
    m_link->write(CommandEncoder::channelCommand(RelayOperation::SetState, flags));
    // A write that failed at once stopped the chaser (and the operator may have read why
    // before this returned): the label stays hidden.
    if (!m_testRunning)
        return;
    m_labelVisible = !m_labelVisible;
    emit labelShown(m_labelVisible);
    m_step = (m_step + 1) % (2 * RelayState::channels);
}
