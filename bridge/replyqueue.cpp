#include "replyqueue.h"

#include <algorithm>
#include <vector>

ReplyQueue::ReplyQueue(int lateReplyMs, QObject *parent)
    : QObject(parent)
    , m_lateReplyMs(lateReplyMs)
{
    m_clock.start();
    m_waitEnd.setSingleShot(true);
    m_waitEnd.setTimerType(Qt::PreciseTimer);
    connect(&m_waitEnd, &QTimer::timeout, this, [this] { expire(); });
}

void ReplyQueue::push(Waiter waiter)
{
    const qint64 now = m_clock.elapsed();
    waiter.keepUntil = now + qMax<qint64>(waiter.withinMs, m_lateReplyMs);
    waiter.withinMs += now; // the deadline from here on
    m_waiters.push_back(std::move(waiter));
    expire(); // sets the timer for the earliest deadline
}

bool ReplyQueue::ownQuestionOpen() const
{
    return std::any_of(m_waiters.begin(), m_waiters.end(),
                       [](const Waiter &w) { return w.own && !w.answered; });
}

ReplyQueue::Taker ReplyQueue::replyCame(std::uint8_t reply)
{
    expire(); // places nobody holds any more take nothing
    if (m_waiters.empty())
        return Taker::Nobody;
    const Waiter w = m_waiters.front();
    m_waiters.pop_front();
    expire(); // the next deadline
    // A late reply too is the relays' state when the board answered.
    emit stateRead(reply);
    if (w.own) {
        m_saidUnanswered = false; // the board answers, if late
        return Taker::Own;
    }
    if (!w.answered && !w.route.topic.isEmpty()) {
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
    std::vector<Waiter> due;
    for (Waiter &w : m_waiters) {
        if (!w.answered && (gone || w.withinMs <= now)) {
            w.answered = true;
            due.push_back(w);
        }
    }
    if (gone) {
        m_waiters.clear();
    } else {
        // A place is let go once its time to answer late is over: before that, a byte that
        // comes may be its late reply, and it must not go to the next read.
        std::erase_if(m_waiters,
                      [now](const Waiter &w) { return w.answered && w.keepUntil <= now; });
    }
    qint64 next = -1;
    for (const Waiter &w : m_waiters) {
        if (!w.answered)
            next = next < 0 ? w.withinMs : qMin(next, w.withinMs);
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
