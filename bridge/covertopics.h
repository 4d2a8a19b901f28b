#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "boardcontract.h"
#include "cover.h"

class MqttClient;

// The bridge's covers on their topics: coverN/set (OPEN, CLOSE, STOP) and coverN/set_position
// in, coverN/state and coverN/position out (retained), the position this bridge published
// before read back once at connect.
class CoverTopics : public QObject
{
    Q_OBJECT
public:
    // A command of cover `topic` through the interlock; `written` when it went out or failed.
    using Send = std::function<void(const QString &topic, const QByteArray &bytes, int pulseSeconds,
                                    std::function<void(bool written)> written)>;
    // A message that does nothing, and why.
    using Warn
        = std::function<void(const QString &topic, const QByteArray &payload, const QString &why)>;

    // Drops the commands still waiting that would energise only these channels.
    using Drop = std::function<void(std::uint8_t channels)>;

    CoverTopics(MqttClient &mqtt, QString id, const QList<Cover::Settings> &covers, Send send,
                Drop drop, Warn warn, QObject *parent = nullptr);

    // coverN/set or coverN/set_position (N from 0); `portOpen`: the board's port is open.
    void command(int n, BoardContract::Leaf what, const QString &topic, const QByteArray &payload,
                 bool portOpen, const QString &notOpenText);
    // coverN/position, retained: this bridge's from before.
    void readBack(int n, const QByteArray &payload);
    // Every cover's state and position, again.
    void publishAll();

private:
    void publish(int n);

    MqttClient &m_mqtt;
    QString m_id;
    Warn m_warn;
    std::vector<std::unique_ptr<Cover>> m_covers;
};
