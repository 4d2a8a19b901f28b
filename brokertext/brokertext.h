#pragma once

#include <QString>

#include "mqttclient.h"

// What the programs say when a broker, or a board behind one, fails them: one table keyed by
// what went wrong, each row in English for the command-line programs (relayctl, relay-mqtt)
// and in Chinese for the console, side by side. The MQTT client hands up kinds and codes; the
// words for them are all here.
namespace BrokerText {

enum class Language { English, Chinese };

// A reason code of the broker's (MQTT 5: 128 and up; MQTT 3.1.1's CONNACK codes 1..5) in
// words: "Not authorized".
QString reasonWords(int code, Language language);
// What a connection attempt or a connection met, in a few words: "the connection was closed".
QString failureWords(const MqttClient::Failure &failure, Language language);

// What went wrong, as a program says it with what to do. A row without a text in one language
// is said only by the programs that speak the other.
enum class Kind {
    // The broker.
    Unreachable, // {broker} {words}: failureWords
    Lost, // {broker} {words}
    RefusedForGood, // {broker} {user} {words}: reasonWords
    CannotStart, // {broker} {words}: failureWords of MqttClient::start's failure
    NotConnected, // {broker}: a bridged board opened while the broker is away
    LostBeforeCommand, // {broker}
    LostWhileCommandWaits, // {broker} {board}: the bridge may still carry the command out
    OfflineWhileCommandWaits, // {board}: the same, said by the board's availability
    PublishDenied, // {broker} {topic} {words}: reasonWords
    SubscriptionDenied, // {broker} {topic} {words}
    OwnCornerDenied, // {broker} {topic} {words}: the client's own relayclient/ corner
    BridgePublishDenied, // {topic} {words}: as the bridge says it
    BridgeSubscriptionDenied, // {topic} {words}
    OwnMessageNotBack, // {broker} {topic} {number}: seconds
    ConnackLate, // {broker} {number}: seconds
    SubscriptionsLate, // {broker} {number}
    BrokerSilent, // {broker} {number}
    // A board behind it.
    BoardNotKnown, // {broker} {board} {number}: ms
    BoardGone, // {board}: listed before, gone from the broker since
    BoardOffline, // {board}: found offline
    BoardWentOffline, // {board}: went offline while open
    BoardOfflineBecause, // {board} {outside}: the bridge's reason
    BridgeUnheard, // {board} {number}: ms; its probe was not answered
    CommandUnconfirmed, // {board} {number}: ms
    CommandExpired, // {board} {outside}: the bridge saw the request after it expired
    BridgeLineFailed, // {board} {outside}: the bridge could not write to its port
    BridgeRefused, // {board} {outside}
    BridgeBusy, // {board} {outside}
    BridgeInterlock, // {board} {outside}: it would energise interlocked channels together
    Interrupted, // {board}
};

// The values a row's text names. Each is escaped as text from outside, but `words`, which
// is made by the functions above.
struct Args
{
    QString broker = {}; // host:port
    QString board = {};
    QString user = {};
    QString topic = {};
    QString words = {};
    QString outside = {};
    qint64 number = 0;
};

// The text of a row in a language; empty where that language has none.
QString text(Kind kind, Language language, const Args &args);

} // namespace BrokerText
