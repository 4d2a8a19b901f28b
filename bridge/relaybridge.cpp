/*
 * Connects the MQTT broker to the relay board. brokerMessage() sorts each message by topic into
 * channel commands, cover commands, enveloped requests, read-backs of retained values and
 * refreshes. sendCommand() checks the port and the interlock, then submits the bytes to Interlock,
 * which writes them through LineWriter; each written command asks StateQuestion for a fresh state
 * read. askState() writes the read-state byte straight to the line, and ReplyQueue matches each
 * reply byte from dataReceived() to the oldest open read, so answers reach the right route.
 * Opening or losing the port resets the decoder, the interlock and the reply queue, and
 * republishes availability.
 */
#include "relaybridge.h"

#include <QDateTime>

#include "commandencoder.h"
#include "delaynumber.h"
#include "homeassistant.h"
#include "mqttclient.h"
#include "outsidetext.h"
#include "relaystate.h"
#include "serialportservice.h"

// m_line and m_interlock take values from m_settings, which relies on m_settings being declared
// before them, since members are built in declaration order.
RelayBridge::RelayBridge(SerialPortService &serial, MqttClient &mqtt, BridgeSettings settings,
                         QObject *parent)
    : QObject(parent)
    , m_serial(serial)
    , m_mqtt(mqtt)
    , m_settings(std::move(settings))
    , m_line(serial, m_settings.portName)
    , m_interlock(m_line, m_settings.interlock, m_settings.deadTimeMs)
    , m_pulseLengths(m_settings.verbose)
    , m_events(mqtt, m_settings.id, m_settings.verbose)
    , m_question([this] { return m_replies.ownQuestionOpen(); })
    , m_birth(m_settings.discoveryPrefix, m_settings.verbose)
    , m_covers(
          mqtt, m_settings.id, m_settings.covers,
          [this](const QString &topic, const QByteArray &bytes, int pulseSeconds,
                 std::function<void(bool)> written) {
              // A cover's run takes the same path as any command. Its callback learns only whether
              // the bytes were written; the reason for a failure is already logged by sendCommand.
              sendCommand(bytes, pulseSeconds, topic, BoardContract::bytesText(bytes),
                          [written](BoardContract::Failure failure, const QString &) {
                              written(failure == BoardContract::Failure::None);
                          });
          },
          [this](std::uint8_t channels) {
              // Commands still waiting to energise those channels fail as Refused, so an older
              // cover run cannot follow the instruction that replaced it.
              m_interlock.dropWaiting(channels,
                                      {BoardContract::Failure::Refused,
                                       QStringLiteral("taken over before it went out")});
          },
          [this](const QString &topic, const QByteArray &payload, const QString &why) {
              warn(topic, payload, why);
          })
{
    connect(&m_question, &StateQuestion::ask, this, &RelayBridge::askState);
    connect(&m_replies, &ReplyQueue::answerDue, this, &RelayBridge::answer);
    connect(&m_replies, &ReplyQueue::stateRead, this, [this](std::uint8_t reply) {
        m_mqtt.publish(topic(BoardContract::Leaf::State), BoardContract::stateJson(reply), true);
    });
    connect(&m_replies, &ReplyQueue::ownQuestionsUnanswered, this, [this] {
        emit logLine(QStringLiteral("%1: the board did not answer the read-state command "
                                    "within %2 ms; no state is published (commands still go "
                                    "out)")
                         .arg(m_settings.portName)
                         .arg(boardReplyMs));
    });
    connect(&m_birth, &HomeAssistantBirth::publishAgain, this, &RelayBridge::publishAll);
    connect(&m_birth, &HomeAssistantBirth::logLine, this, &RelayBridge::logLine);
    connect(&m_pulseLengths, &PulseLengths::known, this, &RelayBridge::publishPulseLength);
    connect(&m_pulseLengths, &PulseLengths::logLine, this, &RelayBridge::logLine);
    connect(&m_limiter, &LogLimiter::logLine, this, &RelayBridge::logLine);
    connect(&m_events, &BoardEvents::logLine, this, &RelayBridge::logLine);
    connect(&m_events, &BoardEvents::warning, &m_limiter, &LogLimiter::say);
    connect(&m_mqtt, &MqttClient::connected, this, &RelayBridge::brokerConnected);
    connect(&m_mqtt, &MqttClient::messageArrived, this, &RelayBridge::brokerMessage);
    // Only the subscription to this board's topics starts the default timer, because the retained
    // lengths come back through that subscription.
    connect(&m_mqtt, &MqttClient::subscribed, this, [this](const QString &pattern) {
        if (pattern == BoardContract::boardFilter(m_settings.id))
            m_pulseLengths.subscribed();
    });
    connect(&m_serial, &SerialPortService::dataReceived, this, &RelayBridge::dataReceived);
    connect(&m_line, &LineWriter::droppedLater, this,
            [this](const QString &text) { m_limiter.say(QStringLiteral("write failed"), text); });
}

void RelayBridge::publishAvailability()
{
    m_mqtt.publish(availabilityTopic(), BoardContract::availabilityPayload(m_portOpen), true);
}

void RelayBridge::publishPulseLength(int channel)
{
    m_mqtt.publish(topic(BoardContract::Leaf::PulseLength, channel),
                   QByteArray::number(m_pulseLengths.seconds(channel)), true);
}

void RelayBridge::publishAll()
{
    // Nothing is published without a broker; brokerConnected() calls this again once one is there.
    if (!m_mqtt.isConnected())
        return;
    // Computed once, so the discovery messages and the loads topic describe the same
    // configuration.
    const BoardContract::Loads announced = loads();
    for (const auto &[topic, payload] :
         HomeAssistant::discoveryMessages(m_settings.discoveryPrefix, m_settings.id, announced))
        m_mqtt.publish(topic, payload, true);
    publishAvailability();
    m_mqtt.publish(topic(BoardContract::Leaf::Loads), BoardContract::loadsJson(announced), true);
    m_covers.publishAll();
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        // Unknown lengths are not published, so a retained one still on the broker is not
        // overwritten before it can be read back.
        if (m_pulseLengths.isKnown(ch))
            publishPulseLength(ch);
    }
    // A restarted broker may have lost the retained state. A question of the bridge's own that
    // is still open serves: its answer is published now that the broker is there, and asking
    // again would put a second byte on the line for the same news.
    if (m_portOpen && !m_replies.ownQuestionOpen())
        m_question.want();
}

void RelayBridge::brokerConnected()
{
    emit logLine(
        QStringLiteral("connected to the broker; topics under %1")
            .arg(QStringLiteral("%1/%2").arg(QLatin1String(BoardContract::root), m_settings.id)));
    // Said once per run, however often the broker reconnects.
    if (!m_mqtt.isVersion5() && !m_saidVersion311) {
        m_saidVersion311 = true;
        emit logLine(QStringLiteral(
            "the broker speaks MQTT 3.1.1 only: requests work as before (their envelope is in "
            "the payload), but a retained command published while this bridge runs cannot be "
            "told from a live one and is carried out"));
    }
    if (const qint64 dropped = m_events.takeDropped())
        emit logLine(QStringLiteral("%1 replies and key reports came while the broker was away "
                                    "and were dropped")
                         .arg(dropped));
    m_mqtt.subscribe(BoardContract::boardFilter(m_settings.id));
    if (const QString status = m_birth.statusTopic(); !status.isEmpty())
        m_mqtt.subscribe(status);
    publishAll();
}

void RelayBridge::portOpened()
{
    m_portOpen = true;
    // A fresh decoder discards any half-received frame, so bytes from the old line do not join the
    // new line's first frame.
    m_decoder = ReceiveDecoder();
    // Commands waiting for the old line fail, and channels count as not known off, so the
    // interlock releases them again before energising anything.
    m_interlock.lineChanged({BoardContract::Failure::Offline, wentAwayText()});
    m_replies.dropAll(wentAwayText());
    // Without this, bytes booked on the old line could make the first new writes wait, or be
    // refused as busy.
    m_line.lineIsNew();
    publishAvailability();
    m_question.setLineOpen(true);
    // Asked at once, so the state topic shows what the board reports after it came back.
    m_question.want();
}

void RelayBridge::portLost()
{
    m_portOpen = false;
    m_interlock.lineChanged({BoardContract::Failure::Offline, wentAwayText()});
    m_question.setLineOpen(false);
    m_replies.dropAll(wentAwayText());
    publishAvailability();
}

void RelayBridge::ending()
{
    // Counted before lineChanged() empties the queue, so the log can say how many commands were
    // lost.
    const int waiting = m_interlock.waiting();
    m_interlock.lineChanged({BoardContract::Failure::Refused,
                             QStringLiteral("relay-mqtt is ending; the command was not written")});
    m_replies.dropAll(QStringLiteral("relay-mqtt ended before the board answered"));
    if (waiting > 0)
        emit logLine(QStringLiteral("ending: %1 command(s) waiting for their turn on the line "
                                    "were not written; their requesters were told")
                         .arg(waiting));
}

void RelayBridge::warn(const QString &topic, const QByteArray &payload, const QString &why,
                       const QString &outcome)
{
    // The payload is cut to maxPayload bytes, with "..." marking the cut, and the topic to 200
    // characters; both are escaped before they reach the log.
    QByteArray shown = payload.left(maxPayload);
    // Counted by what was wrong, so that a flood of one kind does not hide another.
    m_limiter.say(
        why,
        QStringLiteral("warning: %1 \"%2\"%3: %4; %5")
            .arg(escapeOutsideText(topic.left(200)), escapeOutsideText(QString::fromUtf8(shown)),
                 payload.size() > maxPayload ? QStringLiteral("...") : QString(), why, outcome));
}

void RelayBridge::brokerMessage(const BrokerMessage &message)
{
    const QString &topic = message.topic;
    const QByteArray &payload = message.payload;
    const bool retained = message.retained;
    // Birth and status messages are consumed first and go no further.
    if (m_birth.take(message))
        return;
    using BoardContract::Leaf;
    const auto parsed = BoardContract::parseTopic(topic);
    // Messages for another id, or with unparsable topics, are dropped; only those under this
    // board's prefix are worth a warning.
    if (!parsed || parsed->id != m_settings.id) {
        if (BoardContract::isUnderBoard(topic, m_settings.id))
            warn(topic, payload,
                 QStringLiteral("not a topic of this bridge (chN/set, chN/pulse, "
                                "chN/pulse_length/set with N 1..%1, coverN/set, "
                                "coverN/set_position, refresh, command)")
                     .arg(RelayState::channels));
        return;
    }
    const int channel = parsed->channel;
    if (parsed->leaf == Leaf::PulseLength) {
        if (retained) // this bridge's own length from before, read back once at connect
            m_pulseLengths.readBack(channel, payload.left(maxPayload));
        return;
    }
    if (parsed->leaf == Leaf::CoverPosition) {
        if (retained) // this bridge's own reckoned position from before, read back at connect
            m_covers.readBack(channel, payload);
        return;
    }
    // What this bridge publishes itself comes back through the subscription.
    if (BoardContract::isBridgeOutput(parsed->leaf))
        return;
    // Requests go to commandMessage() before the retained and size checks below, which apply only
    // to plain channel, cover and refresh topics.
    if (parsed->leaf == Leaf::Command) {
        commandMessage(message);
        return;
    }
    if (retained) {
        // A command kept by the broker would switch relays whenever the bridge starts.
        warn(topic, payload, QStringLiteral("a retained command is not carried out"));
        return;
    }
    // Checked only after the retained test, so a retained payload that is too long is reported as
    // retained.
    if (payload.size() > maxPayload) {
        warn(topic, payload, QStringLiteral("payload longer than %1 bytes").arg(maxPayload));
        return;
    }
    if (parsed->leaf == Leaf::Refresh) {
        m_question.want();
        return;
    }
    // The cover logic receives the port state and its text, so it can refuse a move itself while
    // the port is closed.
    if (parsed->leaf == Leaf::CoverSet || parsed->leaf == Leaf::CoverSetPosition)
        return m_covers.command(channel, parsed->leaf, topic, payload, m_portOpen, notOpenText());
    channelMessage(channel, parsed->leaf, topic, payload);
}

BoardContract::Loads RelayBridge::loads() const
{
    BoardContract::Loads l;
    l.interlock = m_settings.interlock;
    l.deadTimeMs = m_settings.deadTimeMs;
    for (const Cover::Settings &c : m_settings.covers)
        l.covers << BoardContract::Loads::Cover {c.up, c.down, c.travelSeconds};
    return l;
}

void RelayBridge::channelMessage(int channel, BoardContract::Leaf what, const QString &topic,
                                 const QByteArray &payload)
{
    using BoardContract::Leaf;
    if (what == Leaf::ChannelSet) {
        // The comparison is exact and case-sensitive, so "on" or "ON " is refused.
        if (payload != "ON" && payload != "OFF") {
            warn(topic, payload, QStringLiteral("the payload is ON or OFF"));
            return;
        }
        // One bit per channel: channel 2 gives 0x04, CH3. pulseSeconds is 0 because a plain switch
        // starts no timed pulse.
        sendCommand(CommandEncoder::channelCommand(payload == "ON" ? RelayOperation::Energise
                                                                   : RelayOperation::Release,
                                                   RelayState::flags(1 << channel)),
                    0, topic, payload);
        return;
    }
    int seconds = 0;
    // PRESS counts only on the pulse topic; on pulse_length/set it reaches the number parser and
    // is refused.
    if (payload == "PRESS" && what == Leaf::Pulse) {
        seconds = m_pulseLengths.seconds(channel);
    } else {
        const DelayNumber delay = parseDelayNumber(QString::fromUtf8(payload));
        if (!delay.isDelay()) {
            warn(topic, payload,
                 what == Leaf::Pulse
                     ? QStringLiteral("the payload is a number of seconds 1..255, or PRESS")
                     : QStringLiteral("the payload is a number of seconds 1..255"));
            return;
        }
        seconds = delay.value;
    }
    // A new length is stored and published through known(); nothing goes to the line.
    if (what == Leaf::PulseLengthSet) {
        m_pulseLengths.set(channel, seconds);
        return;
    }
    // The seconds go on as pulseSeconds, so StateQuestion hears of the pulse once the command is
    // written.
    sendCommand(CommandEncoder::timedRelay(channel, seconds), seconds, topic, payload);
}

void RelayBridge::sendCommand(const QByteArray &bytes, int pulseSeconds, const QString &topic,
                              const QByteArray &payload, Sent sent, std::optional<qint64> expires)
{
    using BoardContract::Failure;
    // Captured by value because it also runs later, from the interlock's completion callback.
    const auto failed = [this, topic, payload, sent](Failure failure, const QString &why) {
        warn(topic, payload, why);
        if (sent)
            sent(failure, why);
    };
    // Both refusals answer at once, and no byte reaches the line.
    if (!m_portOpen)
        return failed(Failure::Offline, notOpenText());
    if (const QString why = m_interlock.refusal(bytes); !why.isEmpty())
        return failed(Failure::Interlock, why);
    m_interlock.submit(
        bytes,
        [this, pulseSeconds, failed, sent, topic, payload](const LineWriter::Result &written) {
            if (written.partly) {
                // The board got the first bytes and may have acted on them: its state is
                // asked for, and the answer is not "written".
                warn(topic, payload, written.reason,
                     QStringLiteral("the board may have acted on part of it; its state is read "
                                    "again"));
                m_question.want();
                if (sent)
                    sent(written.failure, written.reason);
                return;
            }
            if (written.failure != Failure::None)
                return failed(written.failure, written.reason);
            // A pulse is reported before the state is asked for, so StateQuestion learns of it
            // before the question goes out.
            if (pulseSeconds > 0)
                m_question.pulseStarted(pulseSeconds);
            m_question.want();
            if (sent)
                sent(Failure::None, {});
        },
        expires);
}

void RelayBridge::commandMessage(const BrokerMessage &m)
{
    const auto parsed = BridgeRequest::parse(m, QDateTime::currentMSecsSinceEpoch());
    // The route is taken from either alternative before the duplicate check, so a refused request
    // also counts as seen and its repeat is not answered again.
    const Route &route = std::visit([](const auto &r) -> const Route & { return r.route; }, parsed);
    if (!m_seenRequests.firstTime(route))
        return warn(m.topic, m.payload,
                    QStringLiteral("a request with this answer topic and transaction came "
                                   "before (a repeat, or another's request replayed); not "
                                   "answered"));
    if (const auto *refusal = std::get_if<BridgeRequest::Refusal>(&parsed))
        return refuse(m, *refusal);
    carryOut(m, std::get<BridgeRequest::Request>(parsed));
}

void RelayBridge::refuse(const BrokerMessage &m, const BridgeRequest::Refusal &refusal)
{
    warn(m.topic, m.payload, refusal.reason);
    // Without an answer topic there is nobody to tell, so the warning is all there is.
    if (refusal.route.topic.isEmpty())
        return;
    BoardContract::Answer a;
    a.probe = refusal.probe;
    a.failure = refusal.failure;
    a.reason = refusal.reason;
    answer(refusal.route, a);
}

QString RelayBridge::wentAwayText() const
{
    return QStringLiteral("%1 went away before the board answered").arg(m_settings.portName);
}

QString RelayBridge::notOpenText() const
{
    return QStringLiteral("%1 is not open (the device is away)").arg(m_settings.portName);
}

void RelayBridge::carryOut(const BrokerMessage &m, const BridgeRequest::Request &request)
{
    using BoardContract::Failure;
    const Route &route = request.route;
    BoardContract::Answer result;
    result.probe = request.probe;
    // A probe only tests that the request was heard and can be answered; the answer carries
    // Offline when the port is closed.
    if (request.probe) {
        // Heard, and the answer found its way: nothing goes to the line.
        if (!m_portOpen) {
            result.failure = Failure::Offline;
            result.reason = notOpenText();
        }
        answer(route, result);
        return;
    }
    const BoardContract::CommandKind kind = request.kind;
    // Every read on the line is a question in line order, whoever sent it and whether or not
    // anybody waits for its reply: the board's answer to it must not go to a later one.
    const bool waits = !route.topic.isEmpty() && request.replyWithinMs > 0 && kind.answered;
    // Refused before writing, so a full reply queue never leaves a reply byte without a read to
    // match it.
    if (kind.answered && m_replies.isFull())
        return refuse(m,
                      {route, false, Failure::Busy,
                       QStringLiteral("%1 reads are waiting for the board's reply already")
                           .arg(ReplyQueue::maxWaiting)});
    result.replyAsked = request.replyWithinMs > 0;
    const int replyWithinMs = request.replyWithinMs;
    sendCommand(
        request.bytes, kind.timedSeconds, m.topic, m.payload,
        [this, route, result, kind, waits, replyWithinMs](Failure failure,
                                                          const QString &reason) mutable {
            result.failure = failure;
            result.reason = reason;
            result.written = failure == Failure::None;
            // Every written read registers a wait, with an empty route when nobody asked, so reply
            // bytes keep matching reads in line order.
            if (result.written && kind.answered) {
                if (waits)
                    m_replies.waitFor(route, replyWithinMs);
                else
                    m_replies.waitFor({}, boardReplyMs); // nobody waits: no answer
            }
            // Answered now unless a reply is awaited; that answer comes later through answerDue.
            if (!(result.written && waits) && !route.topic.isEmpty())
                answer(route, result);
        },
        request.expires);
}

void RelayBridge::answer(const Route &route, BoardContract::Answer answer)
{
    BrokerMessage m;
    m.topic = route.topic;
    answer.transaction = route.transaction;
    m.payload = BoardContract::answerJson(answer);
    m.correlationData = route.correlationData;
    // An answer nobody took soon is nobody's any more.
    m.expirySeconds = 60;
    // Published at QoS 1, so the broker acknowledges the answer.
    m_mqtt.publish(m, 1);
}

void RelayBridge::askState()
{
    const QByteArray question = CommandEncoder::channelCommand(RelayOperation::ReadState);
    // Its reply is awaited from when the line took it: in line order among the other reads.
    m_line.writeOwn(question, [this](const LineWriter::Result &r) {
        if (r.failure == BoardContract::Failure::None)
            m_replies.waitForOwn(boardReplyMs);
        else
            m_limiter.say(QStringLiteral("write failed"),
                          QStringLiteral("warning: the read-state question was not written: %1")
                              .arg(r.reason));
    });
}

void RelayBridge::dataReceived(const QByteArray &bytes)
{
    // Incoming bytes are reported to StateQuestion before they are decoded.
    m_question.lineBusy();
    // The byte stream: what the board sent, as it sent it, but for the replies to this
    // bridge's own questions (its conversation, not the board's news).
    QByteArray stream;
    for (const char c : bytes) {
        // Each byte is added to the stream before decoding, so it can be removed again if it
        // proves to be the bridge's own reply.
        stream += c;
        const DecodeResult r = m_decoder.onReceive(std::uint8_t(c));
        if (r.kind == DecodeResult::Kind::KeyMessage) {
            m_events.key(r.message);
            continue;
        }
        if (r.kind != DecodeResult::Kind::ReplyByte)
            continue;
        // The board answers in order: a reply byte belongs to the oldest read still open.
        if (m_replies.replyCame(r.replyByte) == ReplyQueue::Taker::Own) {
            stream.chop(1); // the bridge's conversation, not the board's news
            continue;
        }
        m_events.reply(r.replyByte);
    }
    // A chunk made up only of own replies publishes no stream event.
    if (!stream.isEmpty())
        m_events.bytes(stream);
}
