#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "boardcontract.h"
#include "boardevents.h"
#include "bridgerequest.h"
#include "cover.h"
#include "covertopics.h"
#include "homeassistant.h"
#include "interlock.h"
#include "linewriter.h"
#include "loglimiter.h"
#include "pulselengths.h"
#include "receivedecoder.h"
#include "replyqueue.h"
#include "seenrequests.h"
#include "statequestion.h"

class MqttClient;
class SerialPortService;
struct BrokerMessage;

struct BridgeSettings
{
    QString id; // the board's name on the broker: topics under relayboard/ID
    QString portName; // how log lines name the port: "Com5 (/dev/ttyUSB0)"
    QString discoveryPrefix = QStringLiteral("homeassistant"); // empty: no discovery
    bool verbose = false; // a log line per key report, reply, birth message and kept length
    Interlock::Groups interlock; // channels never energised together
    int deadTimeMs = Interlock::defaultDeadTimeMs; // between one of a group off and another on
    QList<Cover::Settings> covers; // their channels are among the interlock's groups too
};

// The relay board on an MQTT broker. Commands under relayboard/ID become the console's
// encoder bytes on the line; the board's answers, its state, its key reports and its bytes
// become messages (the topics: boardcontract.h). Nothing from the broker reaches the line but
// a command the encoder made.
//
// The bridge routes between the broker and its parts: the line's writer and pace
// (LineWriter), the reads waiting for the board's reply (ReplyQueue), when the state is asked
// for (StateQuestion), the pulse lengths kept for PRESS (PulseLengths), the board's events
// out (BoardEvents) and Home Assistant's birth message (HomeAssistantBirth).
class RelayBridge : public QObject
{
    Q_OBJECT
public:
    // Commands are a few bytes; anything longer is refused unread (requests: see
    // BoardContract::maxRequestPayload).
    static constexpr int maxPayload = 64;
    // How long the board's reply (to a question of this bridge's or to a read nobody waits
    // for) may take.
    static constexpr int boardReplyMs = 1000;

    RelayBridge(SerialPortService &serial, MqttClient &mqtt, BridgeSettings settings,
                QObject *parent = nullptr);

    // A topic of this board.
    QString topic(BoardContract::Leaf leaf, int channel = 0) const
    {
        return BoardContract::topic(m_settings.id, leaf, channel);
    }
    // online / offline, retained; the last will too.
    QString availabilityTopic() const { return topic(BoardContract::Leaf::Availability); }

    // The port is open (at start, or again after it was lost): online, and the state.
    void portOpened();
    // The port went away: offline until it is back.
    void portLost();
    // The program ends: the commands still waiting for their turn are not written, and their
    // requesters are told so (before the last word, offline, goes out).
    void ending();

signals:
    void logLine(const QString &text);

private:
    void brokerConnected();
    void brokerMessage(const BrokerMessage &message);
    void commandMessage(const BrokerMessage &message);
    void channelMessage(int channel, BoardContract::Leaf what, const QString &topic,
                        const QByteArray &payload);
    BoardContract::Loads loads() const;
    void dataReceived(const QByteArray &bytes);
    // `outcome`: what came of it on the line.
    void warn(const QString &topic, const QByteArray &payload, const QString &why,
              const QString &outcome = QStringLiteral("nothing sent"));
    // `pulseSeconds`: the timed relay's length, 0 for any other command. `sent` hears what kept
    // the command from the line, if anything (the warning is said already), once it was
    // written or failed: at once, or after the interlock's dead time.
    using Sent = std::function<void(BoardContract::Failure failure, const QString &reason)>;
    void sendCommand(const QByteArray &bytes, int pulseSeconds, const QString &topic,
                     const QByteArray &payload, Sent sent = {}, std::optional<qint64> expires = {});
    using Route = BridgeRequest::Route;
    void carryOut(const BrokerMessage &message, const BridgeRequest::Request &request);
    // Said, and answered where the request says where.
    void refuse(const BrokerMessage &message, const BridgeRequest::Refusal &refusal);
    QString notOpenText() const;
    QString wentAwayText() const;
    void answer(const Route &route, BoardContract::Answer answer);
    void askState();
    void publishAvailability();
    void publishAll();
    void publishPulseLength(int channel);

    SerialPortService &m_serial;
    MqttClient &m_mqtt;
    BridgeSettings m_settings;
    ReceiveDecoder m_decoder;
    LogLimiter m_limiter;
    LineWriter m_line;
    Interlock m_interlock;
    SeenRequests m_seenRequests;
    ReplyQueue m_replies;
    PulseLengths m_pulseLengths;
    BoardEvents m_events;
    StateQuestion m_question;
    bool m_portOpen = false;
    bool m_saidVersion311 = false;
    HomeAssistantBirth m_birth;
    CoverTopics m_covers;
};
