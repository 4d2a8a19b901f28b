#pragma once

#include <QString>

#include "boardlink.h"
#include "brokerboards.h"

// A board that a bridge owns, reached through the broker: commands go out as requests, the
// board's byte stream comes back as the board sent it. The board going offline, or the
// broker connection ending, is the device going away.
//
// Opening takes a round trip: the link is open once the broker acknowledged the subscription
// to the byte stream (so nothing the board says right after is lost) and the bridge answered
// a probe (so that requests reach it and its answers come back: a path between brokers that
// does not carry them is found before any command is sent).
class BrokerLink : public BoardLink
{
    Q_OBJECT
public:
    enum class OpenResult {
        Pending, // opened() or openFailed() follows
        NoBroker,
        Unknown,
        Offline,
        NoAnswer, // the bridge did not answer the probe (only through openFailed)
        Denied, // the broker's access list keeps this user from the board (only through openFailed)
    };
    // How long the bridge may take, by default, to answer the probe or to say that it wrote a
    // command.
    static constexpr int bridgeAnswerMs = 3000;

    explicit BrokerLink(BrokerBoards &boards, QObject *parent = nullptr);
    ~BrokerLink() override;

    // `answerWithinMs`: how long the bridge may take to answer the probe and each write. A write
    // not answered in time is not carried out later (writeFailed, NoAnswer).
    OpenResult open(const QString &id, int answerWithinMs = bridgeAnswerMs);
    QString boardId() const { return m_id; }
    bool isOpening() const { return m_state == State::Opening; }

    bool isOpen() const override { return m_state == State::Open; }
    bool isLost() const override { return m_state == State::Lost; }
    // A read-state command asks the bridge for its own reply (readAnswered).
    bool write(const QByteArray &bytes) override;
    void close() override;
    bool repliesAreOwn() const override { return false; }

    // How long a write of `bytes` waits for the bridge's answer: the time it was opened with,
    // twice that for a read (its reply, then the answer), and the dead time its bridge
    // announced where it has interlocked channels or covers (the command may wait for it).
    int answerWaitMs(const QByteArray &bytes) const;

    static WriteFailure writeFailure(BoardContract::Failure failure);
    // The bridge's words for the last write it did not carry out; empty when it gave none.
    QString lastRefusal() const { return m_lastRefusal; }
    // What the broker denied last, for Denied: the topic and its reason code.
    QString deniedTopic() const { return m_deniedTopic; }
    int deniedCode() const { return m_deniedCode; }

signals:
    void opened();
    // The bridge wrote the bytes of a write() to the board's line.
    void written();
    // `reason`: the bridge's words, for Offline.
    void openFailed(BrokerLink::OpenResult result, const QString &reason);

private:
    void lose();
    void openStepDone();
    void message(const BrokerMessage &message);
    void denied(const QString &topic, int code);

    BrokerBoards &m_boards;
    QString m_id;
    QString m_bytesTopic;
    int m_answerWithinMs = bridgeAnswerMs;
    QString m_lastRefusal;
    QString m_deniedTopic;
    int m_deniedCode = 0;
    enum class State {
        Closed,
        Opening, // until the subscription is acknowledged and the probe answered
        Open,
        Lost, // the board went offline or the broker away while open; until opened again
    };
    State m_state = State::Closed;
    bool m_subscribed = false; // while opening
    quint64 m_probe = 0; // while opening, until answered
    QList<quint64> m_requests; // written, the bridge has not answered yet
    QList<quint64> m_reads; // those of them that are read-state commands
};
