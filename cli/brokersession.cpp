#include "brokersession.h"

#include <QTimer>

#include "brokeroptions.h"
#include "brokertext.h"
#include "terminationsignals.h"

using BrokerText::Args;
using BrokerText::failureWords;
using BrokerText::Kind;
using BrokerText::Language;
using BrokerText::reasonWords;

namespace {

// How long the broker may be silent while it takes the connection and hands over what it
// knows; a broker that keeps handing over (a fleet's retained messages to a slow or busy
// machine) may take longer, up to connectCapMs in all.
constexpr int connectMs = 5000;
constexpr int connectCapMs = 60000;

} // namespace

BrokerSession::BrokerSession(const MqttSettings &settings, const QString &board, int timeoutMs,
                             bool watching, TerminationSignals &terminations,
                             std::function<void(const QString &)> say)
    : m_settings(settings)
    , m_board(board)
    , m_timeoutMs(timeoutMs)
    , m_brokerName(brokerText(settings.host, settings.port))
    , m_watching(watching)
    , m_say(std::move(say))
    , m_clientId(BrokerBoards::randomClientId(QStringLiteral("relayctl-")))
    , m_boards(m_client, m_clientId)
    , m_link(m_boards)
{
    m_settings.clientId = m_clientId;
    if (!m_board.isEmpty())
        m_boards.followOnly(m_board);
    watchClient();
    QObject::connect(&terminations, &TerminationSignals::received, [this] {
        // Between the steps (while the board's bytes are listened to) the listener handles it.
        if (!m_inStep)
            return;
        // watch ends as it should; a command may or may not have reached the board.
        if (m_watching)
            end(ExitStatus::Done);
        else
            end(ExitStatus::BridgeSilent, line(Kind::Interrupted));
    });
    QObject::connect(&m_link, &BrokerLink::writeFailed,
                     [this](BoardLink::WriteFailure failure) { writeFailed(failure); });
}

BrokerSession::~BrokerSession()
{
    m_link.close();
}

QString BrokerSession::boardName() const
{
    return QStringLiteral("board %1").arg(m_board);
}

QString BrokerSession::line(Kind kind, BrokerText::Args args) const
{
    args.broker = m_brokerName;
    args.board = m_board;
    return text(kind, Language::English, args);
}

void BrokerSession::watchClient()
{
    QObject::connect(&m_client, &MqttClient::refused, [this](int code) {
        end(ExitStatus::BrokerRefused,
            line(Kind::RefusedForGood,
                 {.user = m_settings.username, .words = reasonWords(code, Language::English)})
                + QStringLiteral("; check the credentials"));
    });
    QObject::connect(&m_client, &MqttClient::connectionFailed,
                     [this](const MqttClient::Failure &failure, int, bool wasConnected) {
                         if (m_commandWaits)
                             return end(ExitStatus::BrokerUnreachable,
                                        line(Kind::LostWhileCommandWaits));
                         end(ExitStatus::BrokerUnreachable,
                             line(wasConnected ? Kind::Lost : Kind::Unreachable,
                                  {.words = failureWords(failure, Language::English)}));
                     });
    // An access list that keeps this user from a topic it needs.
    const auto denied = [this](Kind kind) {
        return [this, kind](const QString &topic, int code) {
            end(ExitStatus::BrokerRefused,
                line(kind, {.topic = topic, .words = reasonWords(code, Language::English)}));
        };
    };
    QObject::connect(&m_client, &MqttClient::publishDenied, denied(Kind::PublishDenied));
    QObject::connect(&m_client, &MqttClient::subscriptionDenied, denied(Kind::SubscriptionDenied));
}

void BrokerSession::end(ExitStatus status, const QString &text)
{
    if (m_status)
        return;
    m_status = status;
    if (!text.isEmpty())
        m_say(text);
    m_loop.quit();
}

std::optional<ExitStatus> BrokerSession::fail(ExitStatus status, const QString &text)
{
    end(status, text);
    return m_status;
}

void BrokerSession::runUntil(const std::function<bool()> &done)
{
    m_inStep = true;
    while (!m_status && !done())
        m_loop.exec();
    m_inStep = false;
}

bool BrokerSession::runWithin(int ms, const std::function<bool()> &done)
{
    // A coarse timer may fire up to 5 % early: a user's limit is never shortened.
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &m_loop, &QEventLoop::quit);
    limit.start(ms);
    runUntil([&] { return !limit.isActive() || done(); });
    return done();
}

std::optional<ExitStatus> BrokerSession::connect()
{
    if (m_status)
        return m_status;
    MqttClient::Failure why;
    if (!m_client.start(m_settings, &why))
        return fail(ExitStatus::BrokerUnreachable,
                    line(Kind::CannotStart, {.words = failureWords(why, Language::English)}));
    const QMetaObject::Connection synced
        = QObject::connect(&m_boards, &BrokerBoards::synced, &m_loop, &QEventLoop::quit);
    // Precise timers: a coarse one may fire up to 5 % early.
    QTimer quiet, cap;
    for (QTimer *t : {&quiet, &cap}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
        QObject::connect(t, &QTimer::timeout, &m_loop, &QEventLoop::quit);
    }
    const QMetaObject::Connection heard = QObject::connect(
        &m_client, &MqttClient::messageArrived, &quiet, [&quiet] { quiet.start(connectMs); });
    quiet.start(connectMs);
    cap.start(connectCapMs);
    runUntil([&] { return !quiet.isActive() || !cap.isActive() || m_boards.isSynced(); });
    QObject::disconnect(heard);
    QObject::disconnect(synced);
    if (!m_boards.isSynced() && !m_status)
        end(ExitStatus::BrokerUnreachable,
            connectTimeoutText(quiet.isActive() ? connectCapMs : connectMs));
    return m_status;
}

QString BrokerSession::connectTimeoutText(int ms) const
{
    const int seconds = ms / 1000;
    if (m_boards.isWaitingForMarker())
        return line(Kind::OwnMessageNotBack, {.topic = m_boards.syncTopic(), .number = seconds});
    if (m_client.isWaitingForConnack())
        return line(Kind::ConnackLate, {.number = seconds});
    if (m_client.isConnected())
        return line(Kind::SubscriptionsLate, {.number = seconds});
    return line(Kind::BrokerSilent, {.number = seconds});
}

QString BrokerSession::completenessNote() const
{
    if (!m_boards.deliveredOutOfOrder())
        return {};
    return QStringLiteral("note: the broker %1 handed over retained messages behind this "
                          "client's own (MQTT leaves that order to the broker): the list was "
                          "taken once a round through the broker brought none, which does not "
                          "prove it whole; run it again to compare")
        .arg(m_brokerName);
}

std::optional<ExitStatus> BrokerSession::findBoard()
{
    if (m_status)
        return m_status;
    if (!m_boards.board(m_board)) {
        // A broker that restarted without keeping its messages knows the board again once its
        // bridge has connected and announced it: waited for within the timeout.
        const QMetaObject::Connection changed
            = QObject::connect(&m_boards, &BrokerBoards::boardsChanged, &m_loop, &QEventLoop::quit);
        runWithin(m_timeoutMs, [this] { return m_boards.board(m_board).has_value(); });
        QObject::disconnect(changed);
        if (m_status)
            return m_status;
    }
    const auto known = m_boards.board(m_board);
    if (!known)
        return fail(ExitStatus::BoardAway, line(Kind::BoardNotKnown, {.number = m_timeoutMs}));
    if (!known->online)
        return fail(ExitStatus::BoardAway, line(Kind::BoardOffline));
    return std::nullopt;
}

std::optional<ExitStatus> BrokerSession::openLink()
{
    if (m_status)
        return m_status;
    QMetaObject::Connection failed = QObject::connect(
        &m_link, &BrokerLink::openFailed,
        [this](BrokerLink::OpenResult result, const QString &reason) {
            switch (result) {
            case BrokerLink::OpenResult::NoAnswer:
                return end(ExitStatus::BridgeSilent,
                           line(Kind::BridgeUnheard, {.number = m_timeoutMs}));
            case BrokerLink::OpenResult::NoBroker:
                return end(ExitStatus::BrokerUnreachable, line(Kind::NotConnected));
            case BrokerLink::OpenResult::Offline:
                if (!reason.isEmpty())
                    return end(ExitStatus::BoardAway,
                               line(Kind::BoardOfflineBecause, {.outside = reason}));
                break;
            case BrokerLink::OpenResult::Denied:
                return linkDenied();
            case BrokerLink::OpenResult::Unknown:
            case BrokerLink::OpenResult::Pending:
                break;
            }
            end(ExitStatus::BoardAway, line(Kind::BoardWentOffline));
        });
    QMetaObject::Connection opened
        = QObject::connect(&m_link, &BrokerLink::opened, &m_loop, &QEventLoop::quit);
    if (m_link.open(m_board, m_timeoutMs) != BrokerLink::OpenResult::Pending)
        end(ExitStatus::BoardAway, line(Kind::BoardWentOffline));
    runUntil([this] { return m_link.isOpen(); });
    QObject::disconnect(failed);
    QObject::disconnect(opened);
    return m_status;
}

std::optional<ExitStatus> BrokerSession::send(const QByteArray &bytes)
{
    if (m_status)
        return m_status;
    if (!m_link.write(bytes))
        return fail(ExitStatus::BrokerUnreachable, line(Kind::LostBeforeCommand));
    bool written = false;
    QMetaObject::Connection heard = QObject::connect(&m_link, &BrokerLink::written, [&] {
        written = true;
        m_loop.quit();
    });
    // The link closes when the board goes offline or the broker goes away: the request is
    // then nobody's, and no answer comes. The listener says it, at once, as what is known.
    QMetaObject::Connection lost = QObject::connect(&m_link, &BoardLink::deviceLost,
                                                    [this] { end(linkLost().second, QString()); });
    // The link's request ends by itself when the bridge does not answer in time; this bound
    // holds even were its answer to go astray on the way.
    m_commandWaits = true;
    m_answerWaitMs = m_link.answerWaitMs(bytes);
    if (!runWithin(m_answerWaitMs + 1000, [&] { return written; }) && !m_status)
        end(ExitStatus::BridgeSilent, line(Kind::CommandUnconfirmed, {.number = m_answerWaitMs}));
    m_commandWaits = false;
    QObject::disconnect(heard);
    QObject::disconnect(lost);
    return m_status;
}

void BrokerSession::writeFailed(BoardLink::WriteFailure failure)
{
    const Args reason {.outside = m_link.lastRefusal()};
    switch (failure) {
    case BoardLink::WriteFailure::Offline:
        return end(ExitStatus::BoardAway, line(Kind::BoardOfflineBecause, reason));
    case BoardLink::WriteFailure::NoAnswer:
        if (!reason.outside.isEmpty()) // the bridge saw it only after it expired
            return end(ExitStatus::BridgeSilent, line(Kind::CommandExpired, reason));
        return end(ExitStatus::BridgeSilent,
                   line(Kind::CommandUnconfirmed, {.number = m_answerWaitMs}));
    case BoardLink::WriteFailure::Line:
    case BoardLink::WriteFailure::Stalled:
        return end(ExitStatus::OpenError, line(Kind::BridgeLineFailed, reason));
    case BoardLink::WriteFailure::Refused:
        return end(ExitStatus::OpenError, line(Kind::BridgeRefused, reason));
    case BoardLink::WriteFailure::Busy:
        return end(ExitStatus::OpenError, line(Kind::BridgeBusy, reason));
    case BoardLink::WriteFailure::Interlock:
        return end(ExitStatus::Interlocked, line(Kind::BridgeInterlock, reason));
    case BoardLink::WriteFailure::Denied:
        return linkDenied();
    }
}

std::pair<QString, ExitStatus> BrokerSession::linkLost() const
{
    if (m_client.isConnected()) {
        // A broker that is going down hands over the bridge's last will first: what is
        // known is that the board's availability says offline.
        return {line(m_commandWaits ? Kind::OfflineWhileCommandWaits : Kind::BoardWentOffline),
                ExitStatus::BoardAway};
    }
    // The broker went away: whether the bridge is still there is not known.
    return {line(m_commandWaits ? Kind::LostWhileCommandWaits : Kind::NotConnected),
            ExitStatus::BrokerUnreachable};
}

void BrokerSession::linkDenied()
{
    const QString topic = m_link.deniedTopic();
    end(ExitStatus::BrokerRefused,
        line(topic.endsWith(QLatin1String("/bytes")) ? Kind::SubscriptionDenied
                                                     : Kind::PublishDenied,
             {.topic = topic, .words = reasonWords(m_link.deniedCode(), Language::English)}));
}
