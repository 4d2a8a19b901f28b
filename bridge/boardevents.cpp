/*
 * Publishes the board's own events on its topics through MqttClient: key reports at QoS 0, unasked
 * replies and the byte stream at QoS 1, none retained. Each event passes through publish(), which
 * drops instead of queueing. While the broker is away, counted events add to m_dropped, which
 * takeDropped() hands out and resets. Once maxUnacknowledged messages wait for acknowledgement,
 * further events are dropped with a warning.
 */
#include "boardevents.h"

#include <QStringList>

#include "boardcontract.h"
#include "eventtime.h"
#include "hexbytetext.h"
#include "mqttclient.h"

BoardEvents::BoardEvents(MqttClient &mqtt, QString id, bool verbose, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_id(std::move(id))
    , m_verbose(verbose)
{ }

qint64 BoardEvents::takeDropped()
{
    // Reads the count and zeroes it in one step, so each dropped event is reported once.
    return std::exchange(m_dropped, 0);
}

void BoardEvents::publish(const QString &topic, const QByteArray &payload, int qos, bool counted)
{
    if (!m_mqtt.isConnected()) {
        // The bool adds 1 or 0, so pieces of the byte stream never change the count.
        m_dropped += counted;
        return;
    }
    // This check comes after the connection check, so an event dropped here is only warned about,
    // never counted.
    if (m_mqtt.unacknowledged() >= maxUnacknowledged) {
        emit warning(QStringLiteral("dropped"),
                     QStringLiteral("warning: the broker has not acknowledged %1 messages; %2 "
                                    "dropped")
                         .arg(maxUnacknowledged)
                         .arg(topic));
        return;
    }
    m_mqtt.publish(topic, payload, false, qos);
}

void BoardEvents::key(const IrKeyMessage &m)
{
    publish(BoardContract::topic(m_id, BoardContract::Leaf::Key),
            BoardContract::keyJson(m, eventTimeNow()), 0);
    if (!m_verbose)
        return;
    QStringList texts;
    for (const std::uint8_t b : {m.userCode1, m.userCode2, m.operationCode, m.inverseCode})
        texts << hexByteText(b);
    emit logLine(
        QStringLiteral("key %1 %2")
            .arg(m.pressKind == PressKind::Long ? QStringLiteral("long") : QStringLiteral("short"),
                 texts.join(QLatin1Char(' '))));
}

void BoardEvents::reply(std::uint8_t reply)
{
    publish(BoardContract::topic(m_id, BoardContract::Leaf::Reply), hexByteText(reply).toLatin1(),
            1);
    if (m_verbose)
        emit logLine(QStringLiteral("reply %1").arg(hexByteText(reply)));
}

void BoardEvents::bytes(const QByteArray &bytes)
{
    const QString topic = BoardContract::topic(m_id, BoardContract::Leaf::Bytes);
    // The stream is cut into pieces of at most maxStreamBytes; for example, 130 bytes go out as
    // three messages of 64, 64 and 2 bytes.
    for (qsizetype at = 0; at < bytes.size(); at += BoardContract::maxStreamBytes)
        publish(topic, BoardContract::bytesText(bytes.mid(at, BoardContract::maxStreamBytes)), 1,
                false); // counted as replies and key reports
}
