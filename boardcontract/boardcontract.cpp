/*
 * Defines the MQTT contract for relay boards: which ids are valid, how topics are named under
 * root, and the payloads for availability, channel state, key reports, requests, answers and the
 * loads description. Builders and parsers come in pairs (topic/parseTopic, stateJson/parseState,
 * envelopeJson/parseEnvelope, answerJson/parseAnswer, loadsJson/parseLoads), and each parser
 * returns std::nullopt for anything outside its format rather than guessing. The leafNames table
 * drives both topic building and topic parsing, so a leaf's name cannot drift between the two. The
 * only shared state is classify's command table, built once on first use and only read after that.
 */
#include "boardcontract.h"

#include "comports.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <algorithm>

#include "commandencoder.h"
#include "hexbytetext.h"
#include "receivedecoder.h"
#include "relaystate.h"

namespace BoardContract {

// Uppercase letters are rejected here, so sanitizedId has to lowercase text before it checks
// characters.
bool isIdCharacter(QChar c)
{
    // ASCII only: QChar::isLower() and friends take letters of every script.
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_')
        || c == QLatin1Char('-');
}

// An empty id is invalid, and idFromArguments relies on that to report "no id" as an empty string.
bool isValidId(const QString &id)
{
    return !id.isEmpty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), isIdCharacter);
}

// The result's length is not limited, so it can still fail isValidId when it is longer than 64.
QString sanitizedId(const QString &text)
{
    QString id = text.toLower();
    // The loop runs over UTF-16 units, so a character outside the BMP becomes two dashes.
    for (QChar &c : id) {
        if (!isIdCharacter(c))
            c = QLatin1Char('-');
    }
    return id;
}

// For example, host "Lab PC" and port "ttyUSB0" give "lab-pc-ttyusb0".
QString defaultId(const QString &hostName, const QString &portName)
{
    return sanitizedId(hostName + QLatin1Char('-') + portName);
}

QString idFromArguments(const QStringList &arguments, const QString &hostName)
{
    // GNU forms, as relay-mqtt's parser takes them: --id X and --id=X; the last one counts.
    const auto value = [&](const QString &name) {
        // found is overwritten on each match, so the last occurrence wins, and "--id=" with
        // nothing after it clears an earlier value.
        QString found;
        const QString joined = QStringLiteral("--%1=").arg(name);
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            // A bare "--" ends option parsing, so nothing after it is read as an option.
            if (arguments[i] == QLatin1String("--"))
                break;
            // A trailing "--id" with no value after it is ignored, not treated as an error.
            if (arguments[i] == QLatin1String("--") + name && i + 1 < arguments.size())
                found = arguments[++i];
            else if (arguments[i].startsWith(joined))
                found = arguments[i].mid(joined.size());
        }
        return found;
    };
    QString id = value(QStringLiteral("id"));
    // An explicit id takes priority; otherwise a port that gives a nonzero number is used, then
    // the device's file name. For example, "--device /dev/ttyUSB0" on host "lab" gives
    // "lab-ttyusb0".
    if (id.isEmpty()) {
        const QString port = value(QStringLiteral("port"));
        const int number = ComPorts::numberFromName(port);
        const QString device = value(QStringLiteral("device"));
        if (number != 0)
            id = defaultId(hostName, ComPorts::entryText(number));
        else if (!device.isEmpty())
            id = defaultId(hostName, QFileInfo(device).fileName());
    }
    // An id that is still invalid (empty, or longer than 64 characters) is returned as an empty
    // string, never as a partly usable id.
    return isValidId(id) ? id : QString();
}

QByteArray bytesText(const QByteArray &bytes)
{
    // The hex texts are separated by single spaces, and empty input gives empty text.
    QByteArray text;
    for (const char b : bytes) {
        if (!text.isEmpty())
            text += ' ';
        text += hexByteText(std::uint8_t(b)).toLatin1();
    }
    return text;
}

std::optional<QByteArray> parseBytesText(const QByteArray &text)
{
    // simplified() trims the text and collapses runs of whitespace, so "0x15   0xc9" is read as
    // two words. Empty text splits into one empty word, which is rejected, so at least one byte is
    // required.
    const QList<QByteArray> words = text.simplified().split(' ');
    QByteArray bytes;
    for (const QByteArray &word : words) {
        // Each word must be exactly "0x" or "0X" followed by two characters, so "0x5" and "0x015"
        // are both rejected.
        if (word.size() != 4 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X'))
            return std::nullopt;
        bool ok = false;
        const int value = word.mid(2).toInt(&ok, 16);
        // toInt accepts a leading sign, so "0x-1" would parse as -1 without this check on the
        // sign.
        if (!ok || word[2] == '+' || word[2] == '-')
            return std::nullopt;
        bytes.append(char(value));
    }
    return bytes;
}

// Bytes that are not in the table give a default-constructed CommandKind from QHash::value.
CommandKind classify(const QByteArray &bytes)
{
    // Every command the encoder makes, once: four channel operations with 16 channel sets,
    // and the timed relay of 1..255 s on four channels.
    static const QHash<QByteArray, CommandKind> known = [] {
        QHash<QByteArray, CommandKind> table;
        for (const RelayOperation op : {RelayOperation::SetState, RelayOperation::Energise,
                                        RelayOperation::Release, RelayOperation::ReadState}) {
            for (int set = 0; set < 16; ++set) {
                // This adds 4 operations × 16 channel sets = 64 keys. The first value is true for
                // each of them, and the second is true only for ReadState.
                table.insert(CommandEncoder::channelCommand(op, RelayState::flags(set)),
                             {true, op == RelayOperation::ReadState, 0});
            }
        }
        for (int ch = 0; ch < RelayState::channels; ++ch) {
            // The third value is the time in seconds, 1..255, so a timed relay's duration can be
            // read back from its bytes.
            for (int s = 1; s <= 255; ++s)
                table.insert(CommandEncoder::timedRelay(ch, s), {true, false, s});
        }
        return table;
    }();
    return known.value(bytes);
}

namespace {

// Where a leaf lies: under the board, a channel (chN/) or a cover (coverN/).
enum class Under { Board, Channel, Cover };

// Links a Leaf to its final topic segment and to the level it sits under.
struct LeafName
{
    Leaf leaf;
    const char *name;
    Under under;
};
// "set" and "state" appear under more than one level, so any lookup has to match the level as well
// as the name. "pulse_length/set" holds a slash and therefore spans two topic segments.
constexpr LeafName leafNames[] = {
    {Leaf::Availability, "availability", Under::Board},
    {Leaf::State, "state", Under::Board},
    {Leaf::Bytes, "bytes", Under::Board},
    {Leaf::Reply, "reply", Under::Board},
    {Leaf::Key, "key", Under::Board},
    {Leaf::Command, "command", Under::Board},
    {Leaf::Refresh, "refresh", Under::Board},
    {Leaf::ChannelSet, "set", Under::Channel},
    {Leaf::Pulse, "pulse", Under::Channel},
    {Leaf::PulseLength, "pulse_length", Under::Channel},
    {Leaf::PulseLengthSet, "pulse_length/set", Under::Channel},
    {Leaf::Loads, "loads", Under::Board},
    {Leaf::CoverSet, "set", Under::Cover},
    {Leaf::CoverSetPosition, "set_position", Under::Cover},
    {Leaf::CoverState, "state", Under::Cover},
    {Leaf::CoverPosition, "position", Under::Cover},
};

// A linear scan over the table; a Leaf that is not listed falls back to the first entry.
const LeafName &leafName(Leaf leaf)
{
    for (const LeafName &l : leafNames) {
        if (l.leaf == leaf)
            return l;
    }
    return leafNames[0];
}

QByteArray compact(const QJsonObject &object)
{
    // Produces single-line JSON with no spaces, which keeps payloads small.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool isPrintableAscii(const QString &text)
{
    // Checks each UTF-16 unit for 0x20..0x7E; an empty string passes.
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

} // namespace

QString topic(const QString &id, Leaf leaf, int channel)
{
    const LeafName &l = leafName(leaf);
    // Channel and cover numbers come in zero-based and are written one-based: id "bench",
    // ChannelSet, channel 1 gives "root/bench/ch2/set".
    if (l.under != Under::Board)
        return QStringLiteral("%1/%2/%3%4/%5")
            .arg(QLatin1String(root), id,
                 l.under == Under::Channel ? QStringLiteral("ch") : QStringLiteral("cover"))
            .arg(channel + 1)
            .arg(QLatin1String(l.name));
    return QStringLiteral("%1/%2/%3").arg(QLatin1String(root), id, QLatin1String(l.name));
}

QString boardFilter(const QString &id)
{
    // "#" matches every topic at any depth below the board.
    return QStringLiteral("%1/%2/#").arg(QLatin1String(root), id);
}

QString everyBoard(Leaf leaf)
{
    // "+" matches exactly one level, so for example "root/+/state" matches every board's state but
    // nothing deeper.
    return topic(QStringLiteral("+"), leaf);
}

bool isBridgeOutput(Leaf leaf)
{
    // True for nine leaves. The other seven (Command, Refresh, ChannelSet, Pulse, PulseLengthSet,
    // CoverSet, CoverSetPosition) return false.
    return leaf == Leaf::Availability || leaf == Leaf::State || leaf == Leaf::Bytes
        || leaf == Leaf::Reply || leaf == Leaf::Key || leaf == Leaf::PulseLength
        || leaf == Leaf::Loads || leaf == Leaf::CoverState || leaf == Leaf::CoverPosition;
}

bool isUnderBoard(const QString &topic, const QString &id)
{
    // The trailing slash is kept, so id "bench" does not match "relayboard/bench2/...".
    return topic.startsWith(boardFilter(id).chopped(1)); // "relayboard/ID/"
}

std::optional<BoardTopic> parseTopic(const QString &topic)
{
    const QString prefix = QLatin1String(root) + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return std::nullopt;
    // The id ends at the first slash after the root prefix; a topic with no slash after the id is
    // rejected.
    const qsizetype slash = topic.indexOf(QLatin1Char('/'), prefix.size());
    if (slash < 0)
        return std::nullopt;
    BoardTopic t;
    t.id = topic.mid(prefix.size(), slash - prefix.size());
    if (!isValidId(t.id))
        return std::nullopt;
    QString rest = topic.mid(slash + 1);
    Under under = Under::Board;
    // Only single-digit numbers are read: in "ch2/pulse_length/set", rest[2]='2' gives n=1 and the
    // leaf is "pulse_length/set". Requiring size > 4 makes sure a leaf follows "chN/", and "ch0"
    // gives -1, which is rejected.
    if (rest.size() > 4 && rest.startsWith(QLatin1String("ch")) && rest[3] == QLatin1Char('/')) {
        const int n = rest[2].unicode() - '1';
        if (n < 0 || n >= RelayState::channels)
            return std::nullopt;
        t.channel = n;
        under = Under::Channel;
        rest = rest.mid(4);
    } else if (rest.size() > 7 && rest.startsWith(QLatin1String("cover"))
               && rest[6] == QLatin1Char('/')) {
        // Works like the channel case with a six-character "coverN/" prefix, limited to maxCovers.
        const int n = rest[5].unicode() - '1';
        if (n < 0 || n >= maxCovers)
            return std::nullopt;
        t.channel = n;
        under = Under::Cover;
        rest = rest.mid(7);
    }
    // The leaf must match the name and the level exactly, so an extra segment such as
    // ".../state/x" or a board-level name under chN/ gives nullopt.
    for (const LeafName &l : leafNames) {
        if (l.under == under && rest == QLatin1String(l.name)) {
            t.leaf = l.leaf;
            return t;
        }
    }
    return std::nullopt;
}

QByteArray availabilityPayload(bool online)
{
    return online ? QByteArrayLiteral("online") : QByteArrayLiteral("offline");
}

std::optional<bool> parseAvailability(const QByteArray &payload)
{
    // Matching is exact and case-sensitive: "Online" or "online\n" gives nullopt.
    if (payload == "online")
        return true;
    if (payload == "offline")
        return false;
    return std::nullopt;
}

QByteArray stateJson(std::uint8_t state)
{
    return compact(RelayState::channelsJson(state));
}

std::optional<std::uint8_t> parseState(const QByteArray &json)
{
    // Payloads over 200 bytes are refused before any JSON parsing is done.
    if (json.size() > 200)
        return std::nullopt;
    // Invalid or non-object JSON gives an empty object, so it fails at the first missing key
    // below.
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    std::uint8_t state = 0;
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        const QString value = o.value(QStringLiteral("ch%1").arg(ch + 1)).toString();
        // Each of ch1..chN must be exactly "ON" or "OFF", and a missing key reads as empty and is
        // rejected. Extra keys are ignored. For example, ch1 and ch3 "ON" with the rest "OFF"
        // gives 0b101 = 5.
        if (value == QLatin1String("ON"))
            state |= std::uint8_t(1 << ch);
        else if (value != QLatin1String("OFF"))
            return std::nullopt;
    }
    return state;
}

QByteArray keyJson(const IrKeyMessage &m, const QString &time)
{
    QStringList texts;
    // The bytes are written in the order user code 1, user code 2, operation code, inverse code.
    for (const std::uint8_t b : {m.userCode1, m.userCode2, m.operationCode, m.inverseCode})
        texts << hexByteText(b);
    return compact(
        {{QStringLiteral("event_type"),
          m.pressKind == PressKind::Long ? QStringLiteral("long") : QStringLiteral("short")},
         {QStringLiteral("bytes"), QJsonArray::fromStringList(texts)},
         {QStringLiteral("time"), time}});
}

QByteArray envelopeJson(const Envelope &e)
{
    QJsonObject o {{QStringLiteral("transaction"), e.transaction},
                   {QStringLiteral("answer_to"), e.answerTo}};
    // A payload carries either "probe" or "command", never both, which matches parseEnvelope's
    // rule that a probe has no command.
    if (e.probe)
        o.insert(QStringLiteral("probe"), true);
    else
        o.insert(QStringLiteral("command"), QString::fromLatin1(bytesText(e.command)));
    // Optional fields are left out when unset, so parseEnvelope sees them as undefined and skips
    // their checks.
    if (e.replyWithinMs > 0)
        o.insert(QStringLiteral("reply_within_ms"), e.replyWithinMs);
    if (e.expires)
        o.insert(QStringLiteral("expires"), double(*e.expires));
    return compact(o);
}

bool isEnvelope(const QByteArray &payload)
{
    // Looks only at the first non-space byte; full validation happens in parseEnvelope.
    return payload.trimmed().startsWith('{');
}

namespace {

// What MQTT forbids in a topic name (U+0000, a lone surrogate) or asks a receiver to be able to
// refuse (the control characters, the noncharacters U+FDD0..U+FDEF and the last two code
// points of every plane, U+FFFE, U+FFFF, U+1FFFE ... U+10FFFF): a broker may drop an answer
// published there, or close the connection over it.
bool isUnfitForATopic(char32_t u)
{
    // The mask catches the last two code points of every plane: 0x2FFFE & 0xFFFE = 0xFFFE, whereas
    // 0xFFFD & 0xFFFE = 0xFFFC is allowed.
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0xFDD0 && u <= 0xFDEF)
        || (u & 0xFFFE) == 0xFFFE;
}

} // namespace

bool isAnswerTopic(const QString &topic)
{
    const QByteArray utf8 = topic.toUtf8();
    // The length limit is measured in UTF-8 bytes. isValidUtf16 runs before toUcs4, so lone
    // surrogates are rejected before any conversion.
    return topic.startsWith(QLatin1String(responseRoot)) && utf8.size() <= maxResponseTopic
        && !utf8.contains('+') && !utf8.contains('#') && topic.isValidUtf16()
        && std::ranges::none_of(topic.toUcs4(), [](uint u) { return isUnfitForATopic(u); });
}

// error, transaction and answerTo are dereferenced without a null check, so all three must be
// valid pointers. error is written on every failure.
std::optional<Envelope> parseEnvelope(const QByteArray &payload, QString *error,
                                      QString *transaction, QString *answerTo)
{
    const auto bad = [&](const QString &why) -> std::optional<Envelope> {
        *error = why;
        return std::nullopt;
    };
    QJsonParseError parsed;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parsed);
    if (!doc.isObject())
        return bad(QStringLiteral("the request is not a JSON object"));
    const QJsonObject o = doc.object();
    Envelope e;
    // Where the answer goes first: a request that is wrong otherwise is still answered.
    const QJsonValue t = o.value(QStringLiteral("transaction"));
    e.transaction = t.toString();
    // A missing or non-string transaction reads as empty and is rejected here, before anything is
    // written to the out-parameters.
    if (!t.isString() || e.transaction.isEmpty() || e.transaction.size() > maxTransaction
        || !isPrintableAscii(e.transaction))
        return bad(QStringLiteral("\"transaction\" is 1..%1 printable ASCII characters; not "
                                  "answered")
                       .arg(maxTransaction));
    e.answerTo = o.value(QStringLiteral("answer_to")).toString();
    if (!isAnswerTopic(e.answerTo))
        return bad(
            QStringLiteral("\"answer_to\" is a topic under %1 (at most %2 bytes, no "
                           "wildcards, no control characters or noncharacters); not answered")
                .arg(QLatin1String(responseRoot))
                .arg(maxResponseTopic));
    *transaction = e.transaction;
    *answerTo = e.answerTo;
    // toBool of a non-boolean value is false, so "probe":"yes" is treated as a command request.
    e.probe = o.value(QStringLiteral("probe")).toBool();
    const QJsonValue command = o.value(QStringLiteral("command"));
    if (!e.probe) {
        // A non-string command converts to empty text, which parseBytesText also rejects.
        const auto bytes = parseBytesText(command.toString().toLatin1());
        if (!command.isString() || !bytes)
            return bad(QStringLiteral("\"command\" is a command's bytes in hexadecimal text "
                                      "(0x15, or 0xC9 0xB5)"));
        e.command = *bytes;
    } else if (!command.isUndefined()) {
        return bad(QStringLiteral("a probe carries no command"));
    }
    if (const QJsonValue v = o.value(QStringLiteral("reply_within_ms")); !v.isUndefined()) {
        const double ms = v.toDouble(-1);
        if (!v.isDouble() || ms != double(int(ms)) || ms < 1 || ms > maxReplyWithinMs)
            return bad(QStringLiteral("\"reply_within_ms\" is 1..%1").arg(maxReplyWithinMs));
        e.replyWithinMs = int(ms);
    }
    if (const QJsonValue v = o.value(QStringLiteral("expires")); !v.isUndefined()) {
        const double ms = v.toDouble(-1);
        // Whole milliseconds that a double carries exactly.
        if (!v.isDouble() || ms != double(qint64(ms)) || ms < 0 || ms > 9007199254740992.0)
            return bad(QStringLiteral("\"expires\" is UTC milliseconds since 1970"));
        e.expires = qint64(ms);
    }
    return e;
}

QString failureName(Failure failure)
{
    // These are the failure names used on the wire; parseAnswer maps them back by comparing
    // against this same function.
    switch (failure) {
    case Failure::None:
        return {};
    case Failure::Offline:
        return QStringLiteral("offline");
    case Failure::Refused:
        return QStringLiteral("refused");
    case Failure::Busy:
        return QStringLiteral("busy");
    case Failure::LineFailed:
        return QStringLiteral("line-failed");
    case Failure::Expired:
        return QStringLiteral("expired");
    case Failure::Interlock:
        return QStringLiteral("interlock");
    }
    return {};
}

QByteArray answerJson(const Answer &answer)
{
    // When a reply was asked for but none came, "reply" is written as null, so a reader can tell
    // "asked, no reply" apart from "not asked".
    QJsonObject o {{QStringLiteral("written"), answer.written}};
    if (!answer.transaction.isEmpty())
        o.insert(QStringLiteral("transaction"), answer.transaction);
    if (answer.probe)
        o.insert(QStringLiteral("probe"), true);
    if (answer.failure != Failure::None) {
        o.insert(QStringLiteral("error"), failureName(answer.failure));
        o.insert(QStringLiteral("reason"), answer.reason);
    }
    if (answer.replyAsked)
        o.insert(QStringLiteral("reply"),
                 answer.reply ? QJsonValue(hexByteText(*answer.reply)) : QJsonValue());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<Answer> parseAnswer(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    const QJsonObject o = doc.object();
    // "written" must be a JSON boolean; anything else, including a non-object, gives nullopt.
    if (!doc.isObject() || !o.value(QStringLiteral("written")).isBool())
        return std::nullopt;
    Answer a;
    a.written = o.value(QStringLiteral("written")).toBool();
    // Text taken from the peer is cut to fixed lengths: the transaction to maxTransaction and the
    // reason to 300 characters.
    a.transaction = o.value(QStringLiteral("transaction")).toString().left(maxTransaction);
    a.probe = o.value(QStringLiteral("probe")).toBool();
    const QString error = o.value(QStringLiteral("error")).toString();
    if (!error.isEmpty()) {
        a.failure = Failure::Refused; // a name this side does not know is still a failure
        // Refused is left out of the loop because it is already the default set above.
        for (const Failure f : {Failure::Offline, Failure::Busy, Failure::LineFailed,
                                Failure::Expired, Failure::Interlock}) {
            if (error == failureName(f))
                a.failure = f;
        }
        a.reason = o.value(QStringLiteral("reason")).toString().left(300);
    } else if (!a.written && !a.probe) {
        return std::nullopt;
    }
    // A present key sets replyAsked even when its value is null. Only text that parses to exactly
    // one byte becomes the reply.
    if (o.contains(QStringLiteral("reply"))) {
        a.replyAsked = true;
        const auto reply = parseBytesText(o.value(QStringLiteral("reply")).toString().toLatin1());
        if (reply && reply->size() == 1)
            a.reply = std::uint8_t(reply->at(0));
    }
    return a;
}

QString answerTopic(const QString &clientId)
{
    // The client id is appended directly after responseRoot without a separator, and the result is
    // not checked against isAnswerTopic.
    return QLatin1String(responseRoot) + clientId + QStringLiteral("/answer");
}

QString syncTopic(const QString &clientId)
{
    return QLatin1String(responseRoot) + clientId + QStringLiteral("/sync");
}

namespace {

QString channelName(int channel)
{
    // Takes a zero-based channel, so 0 gives "CH1".
    return QStringLiteral("CH%1").arg(channel + 1);
}

// "CH2" as 1; -1 for anything else.
int channelOf(const QJsonValue &value)
{
    const QString text = value.toString();
    if (text.size() != 3 || !text.startsWith(QLatin1String("CH")))
        return -1;
    // Only "CH1".."CHn" with one digit are accepted; "CH0" gives -1 here.
    const int n = text[2].unicode() - '1';
    return n >= 0 && n < RelayState::channels ? n : -1;
}

} // namespace

// Turns a bit mask into channel names, for example 0b101 into "CH1+CH3". A mask of zero gives an
// empty string.
QString groupText(std::uint8_t group)
{
    QStringList names;
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        if (group & (1 << ch))
            names << channelName(ch);
    }
    return names.join(QLatin1Char('+'));
}

QByteArray loadsJson(const Loads &loads)
{
    QJsonArray groups;
    for (const std::uint8_t group : loads.interlock)
        groups.append(groupText(group));
    QJsonArray covers;
    for (const Loads::Cover &c : loads.covers) {
        QJsonObject cover {{QStringLiteral("up"), channelName(c.up)},
                           {QStringLiteral("down"), channelName(c.down)}};
        // travel_s is left out when it is zero; parseLoads reads a missing value as 0, so the
        // round trip keeps the value.
        if (c.travelSeconds > 0)
            cover.insert(QStringLiteral("travel_s"), c.travelSeconds);
        covers.append(cover);
    }
    return compact({{QStringLiteral("interlock"), groups},
                    {QStringLiteral("dead_time_ms"), loads.deadTimeMs},
                    {QStringLiteral("covers"), covers}});
}

std::optional<Loads> parseLoads(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    Loads loads;
    // dead_time_ms is required (missing reads as -1) and must be 0..3600000 ms.
    loads.deadTimeMs = o.value(QStringLiteral("dead_time_ms")).toInt(-1);
    if (loads.deadTimeMs < 0 || loads.deadTimeMs > 3600000)
        return std::nullopt;
    const QJsonArray groups = o.value(QStringLiteral("interlock")).toArray();
    const QJsonArray covers = o.value(QStringLiteral("covers")).toArray();
    // Missing arrays read as empty; more groups than there are channels, or more than maxCovers
    // covers, are refused.
    if (groups.size() > RelayState::channels || covers.size() > maxCovers)
        return std::nullopt;
    for (const QJsonValue &g : groups) {
        std::uint8_t group = 0;
        // An empty group text splits into one empty name and is rejected. A repeated name such as
        // "CH1+CH1" simply sets the same bit twice.
        for (const QString &name : g.toString().split(QLatin1Char('+'))) {
            const int ch = channelOf(name);
            if (ch < 0)
                return std::nullopt;
            group |= std::uint8_t(1 << ch);
        }
        loads.interlock << group;
    }
    for (const QJsonValue &v : covers) {
        const QJsonObject c = v.toObject();
        Loads::Cover cover {channelOf(c.value(QStringLiteral("up"))),
                            channelOf(c.value(QStringLiteral("down"))),
                            c.value(QStringLiteral("travel_s")).toInt(0)};
        // Both channels must be valid and different from each other, and the travel time must be
        // 0..255 s.
        if (cover.up < 0 || cover.down < 0 || cover.up == cover.down || cover.travelSeconds < 0
            || cover.travelSeconds > 255)
            return std::nullopt;
        loads.covers << cover;
    }
    return loads;
}

QString loadsText(const Loads &loads)
{
    QStringList parts;
    QStringList groups;
    for (const std::uint8_t group : loads.interlock)
        groups << groupText(group);
    // The interlock part is written only when there are groups, and empty loads give an empty
    // string. For example: "interlock CH1+CH2 (dead time 500 ms); cover up CH1, down CH2, travel
    // 20 s".
    if (!groups.isEmpty())
        parts << QStringLiteral("interlock %1 (dead time %2 ms)")
                     .arg(groups.join(QStringLiteral(", ")))
                     .arg(loads.deadTimeMs);
    for (const Loads::Cover &c : loads.covers)
        parts << QStringLiteral("cover up %1, down %2%3")
                     .arg(channelName(c.up), channelName(c.down),
                          c.travelSeconds > 0 ? QStringLiteral(", travel %1 s").arg(c.travelSeconds)
                                              : QString());
    return parts.join(QStringLiteral("; "));
}

} // namespace BoardContract
