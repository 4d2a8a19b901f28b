/*
 * Builds Home Assistant's discovery messages for one board and answers its birth message.
 * discoveryMessages gathers a switch, a pulse button and a pulse-length number for each channel no
 * cover uses, a cover entity for each cover, and one event entity for the remote's keys, each with
 * the shared availability, device and origin fields merged in; a cover's channels get empty
 * payloads on those three config topics instead. HomeAssistantBirth watches the status topic and,
 * on a live "online", emits publishAgain after a random delay.
 */
#include "homeassistant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include "boardcontract.h"
#include "mqttclient.h"
#include "relaystate.h"
#include "version.h"

namespace {

// Compact JSON keeps each retained config payload on one line without whitespace.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QList<QPair<QString, QByteArray>>
HomeAssistant::discoveryMessages(const QString &prefix, const QString &id,
                                 const BoardContract::Loads &loads)
{
    QList<QPair<QString, QByteArray>> messages;
    // An empty prefix yields no messages at all, neither configs nor deletions.
    if (prefix.isEmpty())
        return messages;
    using BoardContract::Leaf;
    const auto topic
        = [&id](Leaf leaf, int channel = 0) { return BoardContract::topic(id, leaf, channel); };
    const QJsonObject device {
        {QStringLiteral("identifiers"), QJsonArray {id}},
        {QStringLiteral("name"), QStringLiteral("Relay board %1").arg(id)},
        {QStringLiteral("model"),
         QStringLiteral("four-channel relay board with infrared receiver")},
        {QStringLiteral("sw_version"), QStringLiteral(RELAY_CONSOLE_VERSION)}};
    const QJsonObject origin {
        {QStringLiteral("name"), QStringLiteral("relay-mqtt")},
        {QStringLiteral("sw_version"), QStringLiteral(RELAY_CONSOLE_VERSION)}};
    // What every entity of the board shares.
    QJsonObject common {{QStringLiteral("availability_topic"), topic(Leaf::Availability)},
                        {QStringLiteral("payload_available"), QStringLiteral("online")},
                        {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
                        {QStringLiteral("device"), device},
                        {QStringLiteral("origin"), origin}};
    // The shared fields overwrite a key of the same name the entity gave. The object id is both
    // unique_id and the last topic level: prefix "homeassistant", component "switch", object
    // "b1_ch2" gives homeassistant/switch/b1_ch2/config.
    const auto add = [&](const QString &component, const QString &object, QJsonObject config) {
        for (auto it = common.constBegin(); it != common.constEnd(); ++it)
            config.insert(it.key(), it.value());
        config.insert(QStringLiteral("unique_id"), object);
        messages.append(
            {QStringLiteral("%1/%2/%3/config").arg(prefix, component, object), compact(config)});
    };
    // Cover channels count from 0 while the loop below counts from 1, hence bit ch - 1: a cover on
    // up 0 and down 1 gives 0b0011, so CH1 and CH2 get only the empty payloads.
    std::uint8_t coverChannels = 0;
    for (const BoardContract::Loads::Cover &c : loads.covers)
        coverChannels |= std::uint8_t((1 << c.up) | (1 << c.down));
    for (int ch = 1; ch <= RelayState::channels; ++ch) {
        if (coverChannels & (1 << (ch - 1))) {
            // The deleted topics follow add's pattern, id_chN plus the suffix, so they hit exactly
            // the config topics this channel gets when no cover uses it.
            for (const auto &[component, suffix] :
                 {std::pair {QStringLiteral("switch"), QString()},
                  std::pair {QStringLiteral("button"), QStringLiteral("_pulse")},
                  std::pair {QStringLiteral("number"), QStringLiteral("_pulse_length")}})
                messages.append({QStringLiteral("%1/%2/%3_ch%4%5/config")
                                     .arg(prefix, component, id)
                                     .arg(ch)
                                     .arg(suffix),
                                 QByteArray()});
            continue;
        }
        // Names and object ids count channels from 1; the board's topics are given the index ch -
        // 1.
        add(QStringLiteral("switch"), QStringLiteral("%1_ch%2").arg(id).arg(ch),
            {{QStringLiteral("name"), QStringLiteral("CH%1").arg(ch)},
             {QStringLiteral("command_topic"), topic(Leaf::ChannelSet, ch - 1)},
             {QStringLiteral("state_topic"), topic(Leaf::State)},
             {QStringLiteral("value_template"), QStringLiteral("{{ value_json.ch%1 }}").arg(ch)},
             {QStringLiteral("payload_on"), QStringLiteral("ON")},
             {QStringLiteral("payload_off"), QStringLiteral("OFF")},
             {QStringLiteral("state_on"), QStringLiteral("ON")},
             {QStringLiteral("state_off"), QStringLiteral("OFF")}});
        add(QStringLiteral("button"), QStringLiteral("%1_ch%2_pulse").arg(id).arg(ch),
            {{QStringLiteral("name"), QStringLiteral("CH%1 pulse").arg(ch)},
             {QStringLiteral("command_topic"), topic(Leaf::Pulse, ch - 1)},
             {QStringLiteral("payload_press"), QStringLiteral("PRESS")}});
        // 1 to 255 seconds, the range of the board's timed relay.
        add(QStringLiteral("number"), QStringLiteral("%1_ch%2_pulse_length").arg(id).arg(ch),
            {{QStringLiteral("name"), QStringLiteral("CH%1 pulse length").arg(ch)},
             {QStringLiteral("command_topic"), topic(Leaf::PulseLengthSet, ch - 1)},
             {QStringLiteral("state_topic"), topic(Leaf::PulseLength, ch - 1)},
             {QStringLiteral("min"), 1},
             {QStringLiteral("max"), 255},
             {QStringLiteral("step"), 1},
             {QStringLiteral("mode"), QStringLiteral("box")},
             {QStringLiteral("unit_of_measurement"), QStringLiteral("s")},
             {QStringLiteral("entity_category"), QStringLiteral("config")}});
    }
    for (int n = 0; n < loads.covers.size(); ++n) {
        const BoardContract::Loads::Cover &c = loads.covers[n];
        // Names and object ids count covers from 1 while the topics take n from 0: n = 0 gives
        // "Cover 1", object id_cover1, topic index 0.
        QJsonObject config {{QStringLiteral("name"), QStringLiteral("Cover %1").arg(n + 1)},
                            {QStringLiteral("command_topic"), topic(Leaf::CoverSet, n)},
                            {QStringLiteral("state_topic"), topic(Leaf::CoverState, n)},
                            {QStringLiteral("payload_open"), QStringLiteral("OPEN")},
                            {QStringLiteral("payload_close"), QStringLiteral("CLOSE")},
                            {QStringLiteral("payload_stop"), QStringLiteral("STOP")},
                            {QStringLiteral("state_open"), QStringLiteral("open")},
                            {QStringLiteral("state_opening"), QStringLiteral("opening")},
                            {QStringLiteral("state_closed"), QStringLiteral("closed")},
                            {QStringLiteral("state_closing"), QStringLiteral("closing")},
                            {QStringLiteral("state_stopped"), QStringLiteral("stopped")}};
        // Only a cover with a travel time has positions, so only it gets the position topics; 100
        // is open and 0 closed, as Cover reckons them.
        if (c.travelSeconds > 0) {
            config.insert(QStringLiteral("position_topic"), topic(Leaf::CoverPosition, n));
            config.insert(QStringLiteral("set_position_topic"), topic(Leaf::CoverSetPosition, n));
            config.insert(QStringLiteral("position_open"), 100);
            config.insert(QStringLiteral("position_closed"), 0);
        }
        add(QStringLiteral("cover"), QStringLiteral("%1_cover%2").arg(id).arg(n + 1), config);
    }
    // One event entity for the whole remote, with its two kinds of key press.
    add(QStringLiteral("event"), id + QStringLiteral("_keys"),
        {{QStringLiteral("name"), QStringLiteral("Remote keys")},
         {QStringLiteral("state_topic"), topic(Leaf::Key)},
         {QStringLiteral("device_class"), QStringLiteral("button")},
         {QStringLiteral("event_types"),
          QJsonArray {QStringLiteral("short"), QStringLiteral("long")}}});
    return messages;
}

HomeAssistantBirth::HomeAssistantBirth(QString prefix, bool verbose, QObject *parent)
    : QObject(parent)
    , m_prefix(std::move(prefix))
    , m_verbose(verbose)
{
    // Single shot: one answer per birth message, and take leaves a pending answer running rather
    // than starting another.
    m_answer.setSingleShot(true);
    connect(&m_answer, &QTimer::timeout, this, &HomeAssistantBirth::publishAgain);
}

QString HomeAssistantBirth::statusTopic() const
{
    // Empty when discovery is off, so the caller subscribes to nothing.
    return m_prefix.isEmpty() ? QString() : m_prefix + QStringLiteral("/status");
}

bool HomeAssistantBirth::take(const BrokerMessage &message)
{
    // False leaves any other message to the caller; a message on the status topic is taken here
    // even when it asks for nothing.
    if (m_prefix.isEmpty() || message.topic != statusTopic())
        return false;
    // A retained birth message is an old one; what it asks for was done at connect.
    if (!message.retained && message.payload == "online" && !m_answer.isActive()) {
        // bounded(answerMaxMs + 1) gives 0 to 3000 ms inclusive, spreading the answers of all
        // clients over that window.
        m_answer.start(int(QRandomGenerator::global()->bounded(answerMaxMs + 1)));
        if (m_verbose)
            emit logLine(QStringLiteral("Home Assistant is back; publishing its topics again in "
                                        "%1 ms")
                             .arg(m_answer.interval()));
    }
    // True even for a retained or "offline" status, or while an answer is already waiting.
    return true;
}
