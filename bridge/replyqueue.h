#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>

#include "boardcontract.h"
#include "bridgerequest.h"

// The reads written to the line, in line order, each waiting for the board's next reply byte:
// the bridge's own state questions, and anybody's read-state command, whether or not somebody
// waits for its answer. The board answers in order, so a reply byte belongs to the oldest read
// on the line. A read whose time is up is answered "no reply" but keeps its place while the
// board may still answer it late: its late byte is taken by that place rather than handed to
// the read behind it. It leaves once its byte came, or once `lateReplyMs` passed since it was
// written: a reply that late counts as lost (a board that drops a reply now and then shifts
// the replies of the reads written meanwhile, for that long at most).
class ReplyQueue : public QObject
{
    Q_OBJECT
public:
    using Route = BridgeRequest::Route;
    // Reads waiting at most.
    static constexpr int maxWaiting = 64;

    // How long after its read was written a reply may still come.
    static constexpr int defaultLateReplyMs = 5000;

    explicit ReplyQueue(int lateReplyMs = defaultLateReplyMs, QObject *parent = nullptr);

    bool isFull() const { return m_waiters.size() >= std::size_t(maxWaiting); }
    int size() const { return int(m_waiters.size()); }
    // A read was written. `route` without a topic: nobody waits for its answer.
    void waitFor(const Route &route, int withinMs) { push({false, route, withinMs}); }
    // The bridge's own state question was written.
    void waitForOwn(int withinMs) { push({true, {}, withinMs}); }
    bool ownQuestionOpen() const;

    // Whose read a reply byte answered.
    enum class Taker { Nobody, Own, Requester };
    // The board sent a reply byte: the oldest read on the line takes it (Nobody: none was), and
    // its requester, if any and still waiting, is answered with it.
    Taker replyCame(std::uint8_t reply);
    // The line went away, or is new: every open read is answered as not answered by the board,
    // offline with `reason`.
    void dropAll(const QString &reason);

signals:
    // A read took a reply byte: the relays' state, said before its requester is answered.
    void stateRead(std::uint8_t reply);
    // Publish this answer to the requester.
    void answerDue(const Route &route, const BoardContract::Answer &answer);
    // The bridge's own question was not answered in time: said once, and again only after one
    // was answered.
    void ownQuestionsUnanswered();

private:
    struct Waiter
    {
        bool own = false;
        Route route; // no topic: nobody waits for the answer
        qint64 withinMs = 0; // made a deadline on m_clock when pushed
        qint64 keepUntil = 0; // on m_clock: its place is kept till then at least
        bool answered = false; // its time is up; it holds its place for a late reply
    };
    void push(Waiter waiter);
    // Answers (no reply) every read whose time is up, and lets go of the places nobody holds
    // any more; with `gone`, answers and drops all of them.
    void expire(const QString *gone = nullptr);

    QElapsedTimer m_clock;
    const int m_lateReplyMs;
    std::deque<Waiter> m_waiters; // in line order; withinMs holds the deadline once queued
    QTimer m_waitEnd; // the earliest deadline among those still open
    bool m_saidUnanswered = false;
};
