#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include "boardcontract.h"

struct BrokerMessage;

// Home Assistant's discovery: the retained messages under its prefix that make a board's
// channels switches, their pulses buttons and pulse lengths numbers, and its remote's keys
// events, all pointing at the board's topics.
namespace HomeAssistant {
// Topic and payload of each; none for an empty prefix (discovery off). A cover's two channels
// are its cover entity, not switches: their switch, button and number are deleted (an empty
// retained payload), in case an earlier run announced them.
QList<QPair<QString, QByteArray>> discoveryMessages(const QString &prefix, const QString &id,
                                                    const BoardContract::Loads &loads = {});
} // namespace HomeAssistant

// Home Assistant's birth message: when it comes (back), it may have lost everything retained
// with its broker, so the bridge publishes its topics again. All of its clients hear the
// message at once: each answers at a random moment within answerMaxMs.
class HomeAssistantBirth : public QObject
{
    Q_OBJECT
public:
    static constexpr int answerMaxMs = 3000;

    // An empty prefix: discovery is off, and no birth message is listened for.
    HomeAssistantBirth(QString prefix, bool verbose, QObject *parent = nullptr);

    // The topic to subscribe to; empty for none.
    QString statusTopic() const;
    // True where the message is Home Assistant's status (taken, whatever it says).
    bool take(const BrokerMessage &message);

signals:
    void publishAgain();
    void logLine(const QString &text);

private:
    QString m_prefix;
    bool m_verbose;
    QTimer m_answer;
};
