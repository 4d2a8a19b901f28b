/*
 * BrokerLink is a BoardLink that reaches one board through the broker, using BrokerBoards for the
 * board list, the probe and the requests. Opening needs two steps in either order: the bytes
 * topic's subscription acknowledged and the probe answered without failure. Each write becomes a
 * request whose token is queued in m_requests (and in m_reads when a reply is asked). Answers,
 * timeouts and broker denials are matched back to those tokens. A broker that is not connected, or
 * a board that goes or turns offline, ends an open link as lost and fails an opening one.
 */
#include "brokerlink.h"

#include "mqttclient.h"

BrokerLink::BrokerLink(BrokerBoards &boards, QObject *parent)
    : BoardLink(parent)
    , m_boards(boards)
{
    // boardsChanged also comes when BrokerBoards clears its list after a disconnect. A board
    // missing from the list fails an opening link as Unknown; a board that is known but offline
    // fails it as Offline.
    connect(&m_boards, &BrokerBoards::boardsChanged, this, [this] {
        if (!isOpen() && !isOpening())
            return;
        const auto board = m_boards.board(m_id);
        if (board && board->online)
            return;
        if (isOpen())
            return lose();
        close();
        emit openFailed(board ? OpenResult::Offline : OpenResult::Unknown, {});
    });
    // Every state but Connected counts as losing the broker, including Connecting during a retry.
    connect(&m_boards.client(), &MqttClient::stateChanged, this, [this](MqttClient::State state) {
        if (state == MqttClient::State::Connected)
            return;
        if (isOpen())
            return lose();
        if (isOpening()) {
            close();
            emit openFailed(OpenResult::NoBroker, {});
        }
    });
    // Only the acknowledgement of this link's own bytes topic counts, and only while opening.
    // openStepDone still waits for the probe.
    connect(&m_boards.client(), &MqttClient::subscribed, this, [this](const QString &pattern) {
        if (!isOpening() || pattern != m_bytesTopic)
            return;
        m_subscribed = true;
        openStepDone();
    });
    connect(&m_boards.client(), &MqttClient::messageArrived, this, &BrokerLink::message);
    connect(&m_boards.client(), &MqttClient::publishDenied, this, &BrokerLink::denied);
    connect(&m_boards.client(), &MqttClient::subscriptionDenied, this, &BrokerLink::denied);
    connect(&m_boards, &BrokerBoards::answered, this,
            [this](quint64 token, const BoardContract::Answer &answer) {
                // m_probe is cleared before openStepDone, which opens only once it is 0. An answer
                // without the probe flag fails the open as NoAnswer unless the bridge said
                // Offline.
                if (isOpening() && token == m_probe) {
                    m_probe = 0;
                    if (answer.probe && answer.failure == BoardContract::Failure::None)
                        return openStepDone();
                    close();
                    emit openFailed(answer.failure == BoardContract::Failure::Offline
                                        ? OpenResult::Offline
                                        : OpenResult::NoAnswer,
                                    answer.reason);
                    return;
                }
                // Tokens not queued here were forgotten by close or taken by a denial, so their
                // answers are dropped.
                if (!m_requests.removeOne(token))
                    return;
                const bool read = m_reads.removeOne(token);
                if (answer.written) {
                    emit written();
                    // Written, then the board went away before it replied: that is said
                    // as the board going offline, not as a read without a reply.
                    if (read && answer.replyAsked && answer.failure == BoardContract::Failure::None)
                        emit readAnswered(answer.reply);
                    return;
                }
                m_lastRefusal = answer.reason;
                emit writeFailed(writeFailure(answer.failure));
            });
    // A probe that times out fails the open; a request that times out fails as NoAnswer with no
    // refusal text.
    connect(&m_boards, &BrokerBoards::unanswered, this, [this](quint64 token) {
        if (isOpening() && token == m_probe) {
            m_probe = 0;
            close();
            emit openFailed(OpenResult::NoAnswer, {});
            return;
        }
        if (!m_requests.removeOne(token))
            return;
        m_reads.removeOne(token);
        m_lastRefusal.clear();
        emit writeFailed(WriteFailure::NoAnswer);
    });
}

BrokerLink::~BrokerLink()
{
    close();
}

// answerWithinMs is both the probe's timeout and, later, the window a read asks the bridge to
// reply within.
BrokerLink::OpenResult BrokerLink::open(const QString &id, int answerWithinMs)
{
    close();
    if (!m_boards.client().isConnected() || !m_boards.isSynced())
        return OpenResult::NoBroker;
    const auto board = m_boards.board(id);
    if (!board)
        return OpenResult::Unknown;
    if (!board->online)
        return OpenResult::Offline;
    m_id = id;
    m_answerWithinMs = answerWithinMs;
    m_bytesTopic = BoardContract::topic(id, BoardContract::Leaf::Bytes);
    // The state stays Closed until both requests have gone out. If either fails, close() forgets
    // the probe but skips the unsubscribe.
    m_state = State::Closed;
    m_subscribed = false;
    m_probe = m_boards.probe(id, answerWithinMs);
    if (m_probe == 0 || !m_boards.client().subscribe(m_bytesTopic)) {
        close();
        return OpenResult::NoBroker;
    }
    m_state = State::Opening;
    return OpenResult::Pending;
}

void BrokerLink::denied(const QString &topic, int code)
{
    // The broker answers the publishes in the order they went out, and its access list
    // treats each request to the board alike: the denial is the oldest one's. A request it
    // did not take never reaches the bridge, and nobody answers it.
    if (m_id.isEmpty()
        || (topic != BoardContract::topic(m_id, BoardContract::Leaf::Command)
            && topic != m_bytesTopic))
        return;
    m_deniedTopic = topic;
    m_deniedCode = code;
    if (isOpening()) {
        close();
        emit openFailed(OpenResult::Denied, {});
        return;
    }
    // After the link is open, a denial of the bytes topic is only recorded. Example: with tokens 7
    // and 9 pending, a command denial fails 7 and leaves 9 waiting.
    if (topic == m_bytesTopic || m_requests.isEmpty())
        return;
    const quint64 token = m_requests.takeFirst();
    m_reads.removeOne(token);
    m_boards.forget(token);
    m_lastRefusal.clear();
    emit writeFailed(WriteFailure::Denied);
}

void BrokerLink::openStepDone()
{
    // Each step calls this, so the second one to arrive opens the link.
    if (!isOpening() || !m_subscribed || m_probe != 0)
        return;
    m_state = State::Open;
    emit opened();
}

void BrokerLink::close()
{
    // Forgetting in BrokerBoards means a late answer or timeout never reaches this link again.
    for (const quint64 token : std::as_const(m_requests))
        m_boards.forget(token);
    m_requests.clear();
    m_reads.clear();
    if (m_probe != 0)
        m_boards.forget(m_probe);
    m_probe = 0;
    // Only an Opening or Open link made the subscription, so only such a link unsubscribes.
    if (!isOpen() && !isOpening())
        return;
    m_state = State::Closed;
    m_boards.client().unsubscribe(m_bytesTopic);
}

void BrokerLink::lose()
{
    close();
    // Set after close(), which would otherwise leave the link Closed.
    m_state = State::Lost;
    emit deviceLost();
}

bool BrokerLink::write(const QByteArray &bytes)
{
    if (!isOpen())
        return false;
    const bool read = BoardContract::classify(bytes).answered;
    const quint64 token
        = m_boards.request(m_id, bytes, read ? m_answerWithinMs : 0, answerWaitMs(bytes));
    if (token == 0)
        return false;
    m_requests << token;
    if (read)
        m_reads << token;
    return true;
}

// Example with answerWithinMs 1000: a read waits 2000 ms and a write 1000 ms. A board with
// interlock groups or covers and deadTimeMs 300 adds 300 to either.
int BrokerLink::answerWaitMs(const QByteArray &bytes) const
{
    // A read waits for its own reply as long as the bridge may take to answer, and the answer
    // may take that long again.
    int ms = BoardContract::classify(bytes).answered ? 2 * m_answerWithinMs : m_answerWithinMs;
    if (const auto board = m_boards.board(m_id);
        board && (!board->loads.interlock.isEmpty() || !board->loads.covers.isEmpty()))
        ms += board->loads.deadTimeMs;
    return ms;
}

// Refused, and None on an answer that was not written, both map to Refused.
BoardLink::WriteFailure BrokerLink::writeFailure(BoardContract::Failure failure)
{
    switch (failure) {
    case BoardContract::Failure::Offline:
        return WriteFailure::Offline;
    case BoardContract::Failure::Busy:
        return WriteFailure::Busy;
    case BoardContract::Failure::LineFailed:
        return WriteFailure::Line;
    case BoardContract::Failure::Expired:
        return WriteFailure::NoAnswer;
    case BoardContract::Failure::Interlock:
        return WriteFailure::Interlock;
    case BoardContract::Failure::None:
    case BoardContract::Failure::Refused:
        break;
    }
    return WriteFailure::Refused;
}

void BrokerLink::message(const BrokerMessage &message)
{
    // Bytes that came before the link was open belong to nobody here.
    if (!isOpen() || message.retained || message.topic != m_bytesTopic
        || message.payload.size() > BoardContract::maxStreamBytes * 5)
        return;
    const auto bytes = BoardContract::parseBytesText(message.payload);
    if (bytes && !bytes->isEmpty())
        emit dataReceived(*bytes);
}
