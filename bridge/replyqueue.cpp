#include "replyqueue.h"

#include <algorithm>
#include <vector>

ReplyQueue::ReplyQueue(QObject *parent)
    : QObject(parent)
{
    m_clock.start();
    m_waitEnd.setSingleShot(true);
    m_waitEnd.setTimerType(Qt::PreciseTimer);
    connect(&m_waitEnd, &QTimer::timeout, this, [this] { expire(); });
}

void ReplyQueue::push(Waiter waiter)
{
    waiter.withinMs += m_clock.elapsed(); // the deadline from here on
    m_waiters.push_back(std::move(waiter));
    expire(); // sets the timer for the earliest deadline
}

bool ReplyQueue::ownQuestionOpen() const
{
    return std::any_of(m_waiters.begin(), m_waiters.end(), [](const Waiter &w) { return w.own; });
}

ReplyQueue::Taker ReplyQueue::replyCame(std::uint8_t reply)
{
    expire(); // a read whose time is up takes nothing any more
    if (m_waiters.empty())
        return Taker::Nobody;
    const Waiter w = m_waiters.front();
    m_waiters.pop_front();
    expire(); // the next deadline
    emit stateRead(reply);
    if (w.own) {
        m_saidUnanswered = false;
        return Taker::Own;
    }
    if (!w.route.topic.isEmpty()) {
        BoardContract::Answer a;
        a.written = a.replyAsked = true;
        a.reply = reply;
        emit answerDue(w.route, a);
    }
    return Taker::Requester;
}

void ReplyQueue::dropAll(const QString &reason)
{
    expire(&reason);
}

void ReplyQueue::expire(const QString *gone)
{
    const qint64 now = m_clock.elapsed();
    qint64 next = -1;
    std::vector<Waiter> due;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (!gone && it->withinMs > now) {
            next = next < 0 ? it->withinMs : qMin(next, it->withinMs);
            ++it;
            continue;
        }
        due.push_back(std::move(*it));
        it = m_waiters.erase(it);
    }
    if (next >= 0)
        m_waitEnd.start(int(qMax<qint64>(0, next - now)));
    else
        m_waitEnd.stop();
    // Said once the queue is in order again: whoever hears it may write the next read.
    bool ownUnanswered = false;
    for (const Waiter &w : due) {
        if (w.own) {
            ownUnanswered = ownUnanswered || !gone;
            continue;
        }
        if (w.route.topic.isEmpty())
            continue;
        BoardContract::Answer a;
        a.written = true;
        a.replyAsked = true;
        if (gone) {
            a.failure = BoardContract::Failure::Offline;
            a.reason = *gone;
        }
        emit answerDue(w.route, a);
    }
    if (ownUnanswered && !m_saidUnanswered) {
        m_saidUnanswered = true;
        emit ownQuestionsUnanswered();
    }
}
