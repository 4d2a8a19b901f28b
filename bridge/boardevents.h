#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

#include "receivedecoder.h"

class MqttClient;

// What the board says on its own, as events on the broker: its key reports, the replies
// nobody of the bridge asked for, and its byte stream. An event is news only now: one the
// broker cannot take now is dropped and counted (said at the next connect), never kept to be
// replayed stale; beyond maxUnacknowledged messages in flight, events are dropped with a
// warning rather than queued.
class BoardEvents : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxUnacknowledged = 1000;

    // `id`: the board's name on the broker. `verbose`: a log line per key report and reply.
    BoardEvents(MqttClient &mqtt, QString id, bool verbose, QObject *parent = nullptr);

    void key(const IrKeyMessage &message);
    void reply(std::uint8_t reply);
    // Bytes as the board sent them, in pieces the contract allows.
    void bytes(const QByteArray &bytes);
    // How many events were dropped while the broker was away, since the last call.
    qint64 takeDropped();

signals:
    void logLine(const QString &text);
    // Said through the bridge's log limits, counted under `key`.
    void warning(const QString &key, const QString &text);

private:
    // `counted`: one the broker cannot take is counted among the dropped events.
    void publish(const QString &topic, const QByteArray &payload, int qos, bool counted = true);

    MqttClient &m_mqtt;
    QString m_id;
    bool m_verbose;
    qint64 m_dropped = 0; // replies and key reports nobody could be sent
};
