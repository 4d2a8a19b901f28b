/*
 * Builds one Cover for each configured setting and wires it to MQTT: a cover's writes go out
 * through the shared send under its own coverN/set topic, its drops name its two channels, and
 * each of its changed signals republishes that cover's state and position, retained. Incoming set
 * and set_position payloads are checked here before they become open, close, stop or setPosition
 * calls, and a retained position from before reaches the cover through readBack.
 */
#include "covertopics.h"

#include "mqttclient.h"

CoverTopics::CoverTopics(MqttClient &mqtt, QString id, const QList<Cover::Settings> &covers,
                         Send send, Drop drop, Warn warn, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_id(std::move(id))
    , m_warn(std::move(warn))
{
    for (int n = 0; n < covers.size(); ++n) {
        const QString topic = BoardContract::topic(m_id, BoardContract::Leaf::CoverSet, n);
        // Both channels' bits: for example up 2 and down 3 give 0b1100, so a drop removes only
        // waiting commands that energise nothing outside these two.
        const auto channels = std::uint8_t((1 << covers[n].up) | (1 << covers[n].down));
        m_covers.push_back(std::make_unique<Cover>(
            covers[n],
            [send, topic](const QByteArray &bytes, int pulseSeconds,
                          std::function<void(bool)> written) {
                send(topic, bytes, pulseSeconds, std::move(written));
            },
            [drop, channels] { drop(channels); }));
        // n is captured by value, so each slot republishes the cover at its own index; m_covers
        // only grows here.
        connect(m_covers.back().get(), &Cover::changed, this, [this, n] { publish(n); });
    }
}

void CoverTopics::publishAll()
{
    for (int n = 0; n < int(m_covers.size()); ++n)
        publish(n);
}

void CoverTopics::publish(int n)
{
    const Cover &cover = *m_covers[n];
    m_mqtt.publish(BoardContract::topic(m_id, BoardContract::Leaf::CoverState, n),
                   Cover::stateName(cover.state()).toLatin1(), true);
    // The position is published only once the cover knows one, so a cover without a travel time
    // publishes its state alone.
    if (const auto position = cover.position())
        m_mqtt.publish(BoardContract::topic(m_id, BoardContract::Leaf::CoverPosition, n),
                       QByteArray::number(*position), true);
}

void CoverTopics::readBack(int n, const QByteArray &payload)
{
    bool ok = false;
    // A payload that is not a whole number is ignored without a warning.
    const int percent = payload.left(8).toInt(&ok);
    if (ok && n < int(m_covers.size()))
        m_covers[n]->readBack(percent);
}

void CoverTopics::command(int n, BoardContract::Leaf what, const QString &topic,
                          const QByteArray &payload, bool portOpen, const QString &notOpenText)
{
    // The index is checked before the port, so an unknown cover is reported even while the port is
    // closed.
    if (n >= int(m_covers.size()))
        return m_warn(topic, payload,
                      QStringLiteral("this bridge has %1 cover(s) (--cover)").arg(m_covers.size()));
    Cover &cover = *m_covers[n];
    if (!portOpen)
        return m_warn(topic, payload, notOpenText);
    if (what == BoardContract::Leaf::CoverSetPosition) {
        bool ok = false;
        const int percent = payload.toInt(&ok);
        // The round trip rejects spellings that toInt accepts, such as "050" or "+50": only the
        // plain decimal form passes.
        if (!ok || percent < 0 || percent > 100 || payload != QByteArray::number(percent))
            return m_warn(topic, payload, QStringLiteral("the payload is a position 0..100"));
        if (!cover.setPosition(percent))
            m_warn(topic, payload,
                   cover.settings().travelSeconds > 0
                       ? QStringLiteral("the position is not known yet: OPEN or CLOSE first")
                       : QStringLiteral(
                           "no positions without a travel time (--cover UP,DOWN:SECONDS)"));
        return;
    }
    if (payload == "OPEN")
        cover.open();
    else if (payload == "CLOSE")
        cover.close();
    else if (payload == "STOP")
        cover.stop();
    else
        m_warn(topic, payload, QStringLiteral("the payload is OPEN, CLOSE or STOP"));
}
