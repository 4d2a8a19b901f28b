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
// still open; a read whose time is up is answered "no reply" and drops out, so that a late
// byte cannot go to the one behind it.
class ReplyQueue : public QObject
{
    Q_OBJECT
public:
    using Route = BridgeRequest::Route;
    // Reads waiting at most.
    static constexpr int maxWaiting = 64;

    explicit ReplyQueue(QObject *parent = nullptr);

    bool isFull() const { return m_waiters.size() >= std::size_t(maxWaiting); }
    int size() const { return int(m_waiters.size()); }
    // A read was written. `route` without a topic: nobody waits for its answer.
    void waitFor(const Route &route, int withinMs) { push({false, route, withinMs}); }
    // The bridge's own state question was written.
    void waitForOwn(int withinMs) { push({true, {}, withinMs}); }
    bool ownQuestionOpen() const;

    // Whose read a reply byte answered.
    enum class Taker { Nobody, Own, Requester };
    // The board sent a reply byte: the oldest read still open takes it (Nobody: no read was
    // open), and its requester, if any, is answered with it.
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
    };
    void push(Waiter waiter);
    // Answers (no reply) every read whose time is up; with `gone`, all of them.
    void expire(const QString *gone = nullptr);

    QElapsedTimer m_clock;
    std::deque<Waiter> m_waiters; // in line order; withinMs holds the deadline once queued
    QTimer m_waitEnd; // the earliest deadline among them
    bool m_saidUnanswered = false;
};
