/*
 * Table-driven QtTest checks of the board contract's parsers and writers: topics, request
 * envelopes, answers, byte text, command classification, whole bridge requests and load
 * announcements. Each *_data slot adds named rows, and its partner fetches the columns and
 * compares what the parser gives against them; topics, envelopes, answersTravelWhole, byteText and
 * loads also write a parsed result back and check that it reads the same.
 * commandsAreTheEncodersOwn instead walks every encoder output and every one- and two-byte string.
 * The slots share no state, and QTEST_APPLESS_MAIN runs them without an application object.
 */
#include <QSet>
#include <QTest>

#include <array>

#include "boardcontract.h"
#include "bridgerequest.h"
#include "commandencoder.h"
#include "relaystate.h"

using namespace BoardContract;

// Registers std::optional<QByteArray> so addColumn and QFETCH can carry it in byteText's table,
// where an empty optional stands for text that must be refused.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

// The contract between a bridge and whoever drives its board reads what arrives from the
// broker: anything at all, from anybody. Each parser here is fed the sound forms and the ways
// they go wrong.
class TestBoardContract : public QObject
{
    Q_OBJECT
private slots:
    // Each slot with a _data partner runs once for every row that partner adds.
    void topics_data();
    void topics();
    void envelopes_data();
    void envelopes();
    void answersTravelWhole_data();
    void answersTravelWhole();
    void answersFromOutside_data();
    void answersFromOutside();
    void byteText_data();
    void byteText();
    void commandsAreTheEncodersOwn();
    void requests_data();
    void requests();
    void loads_data();
    void loads();
};

void TestBoardContract::topics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("leaf");
    QTest::addColumn<int>("channel");
    // The defaults fill the columns an invalid row never reads, since topics() returns before
    // fetching id, leaf and channel.
    const auto row = [](const char *name, const char *topic, bool valid, const char *id = "",
                        Leaf leaf = Leaf::Availability, int channel = 0) {
        QTest::newRow(name) << QString::fromUtf8(topic) << valid << QString::fromLatin1(id)
                            << int(leaf) << channel;
    };
    row("command", "relayboard/bench3-com5/command", true, "bench3-com5", Leaf::Command);
    row("state", "relayboard/b_1/state", true, "b_1", Leaf::State);
    // Channel numbers in a topic run from 1 while the parsed channel counts from 0: ch1 gives 0,
    // ch4 gives 3, cover2 gives 1.
    row("ch1 set", "relayboard/bench/ch1/set", true, "bench", Leaf::ChannelSet, 0);
    row("ch4 pulse length set", "relayboard/bench/ch4/pulse_length/set", true, "bench",
        Leaf::PulseLengthSet, 3);
    row("cover 1 set", "relayboard/bench/cover1/set", true, "bench", Leaf::CoverSet, 0);
    row("cover 2 position", "relayboard/bench/cover2/position", true, "bench", Leaf::CoverPosition,
        1);
    row("loads", "relayboard/bench/loads", true, "bench", Leaf::Loads);
    // cover3 is refused, and so is a channel leaf such as pulse under a cover.
    row("cover 3", "relayboard/bench/cover3/set", false);
    row("channel leaf under a cover", "relayboard/bench/cover1/pulse", false);
    row("ch0", "relayboard/bench/ch0/set", false);
    row("ch5", "relayboard/bench/ch5/set", false);
    row("channel leaf without a channel", "relayboard/bench/set", false);
    row("board leaf under a channel", "relayboard/bench/ch1/state", false);
    row("upper case ID", "relayboard/Bench/state", false);
    row("non-ASCII ID", "relayboard/bänch/state", false);
    row("empty ID", "relayboard//state", false);
    // A 65-character ID is refused; qPrintable's buffer lasts to the end of the full expression,
    // which covers the row call that copies it.
    row("ID of 65", qPrintable(QStringLiteral("relayboard/%1/state").arg(QString(65, u'a'))),
        false);
    // The MQTT single-level wildcard is refused as an ID, so a topic filter cannot stand for a
    // board.
    row("wildcard ID", "relayboard/+/state", false);
    row("no leaf", "relayboard/bench", false);
    row("a level too many", "relayboard/bench/state/x", false);
    row("unknown leaf", "relayboard/bench/status", false);
    row("another root", "relayboards/bench/state", false);
}

void TestBoardContract::topics()
{
    QFETCH(QString, topic);
    QFETCH(bool, valid);
    const auto parsed = parseTopic(topic);
    QCOMPARE(parsed.has_value(), valid);
    // Rows that must fail stop here, so their defaulted id, leaf and channel are never compared.
    if (!valid)
        return;
    QFETCH(QString, id);
    QFETCH(int, leaf);
    QFETCH(int, channel);
    QCOMPARE(parsed->id, id);
    QCOMPARE(int(parsed->leaf), leaf);
    QCOMPARE(parsed->channel, channel);
    // And back: the names are the contract's own.
    QCOMPARE(BoardContract::topic(parsed->id, parsed->leaf, parsed->channel), topic);
}

void TestBoardContract::envelopes_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("valid");
    // Filled in even for a bad envelope, as far as they are sound: where a refusal is answered.
    QTest::addColumn<QString>("answerTo");
    QTest::addColumn<QString>("error"); // a word of the error
    // The answer route most rows share; rows testing answer_to itself write their own.
    const QByteArray to = R"("answer_to":"relayclient/c/answer")";
    // answerable gives the expected answer topic, set only when the parser could still read both
    // transaction and answer_to; envelopes() also expects transaction "t" exactly when it is set.
    const auto row = [&](const char *name, const QByteArray &payload, bool valid, bool answerable,
                         const char *error = "") {
        QTest::newRow(name) << payload << valid
                            << (answerable ? QStringLiteral("relayclient/c/answer") : QString())
                            << QString::fromLatin1(error);
    };
    row("read with its reply",
        R"({"command":"0x30","transaction":"t",)" + to
            + R"(,"reply_within_ms":1000,"expires":1765432100000})",
        true, true);
    row("probe", R"({"probe":true,"transaction":"t",)" + to + "}", true, true);
    row("two bytes", R"({"command":"0xC9 0xB5","transaction":"t",)" + to + "}", true, true);
    row("not JSON", R"({"command":"0x30")", false, false, "JSON object");
    row("an array", "[1,2]", false, false, "JSON object");
    // A missing or malformed transaction leaves no route either: these rows expect an empty topic
    // although their answer_to is sound.
    row("no transaction", R"({"command":"0x30",)" + to + "}", false, false, "transaction");
    row("transaction a number", R"({"command":"0x30","transaction":7,)" + to + "}", false, false,
        "transaction");
    row("transaction of 65",
        R"({"command":"0x30","transaction":")" + QByteArray(65, 'x') + R"(",)" + to + "}", false,
        false, "transaction");
    row("transaction with a tab", R"({"command":"0x30","transaction":"a\tb",)" + to + "}", false,
        false, "transaction");
    row("answer topic with a wildcard",
        R"({"command":"0x30","transaction":"t","answer_to":"relayclient/+/answer"})", false, false,
        "answer_to");
    row("answer topic on a board's own",
        R"({"command":"0x30","transaction":"t","answer_to":"relayboard/bench/state"})", false,
        false, "answer_to");
    // "relayclient/" is 12 bytes, so 189 more make 201, one past what an answer topic may hold as
    // this row tests it.
    row("answer topic of 201 bytes",
        R"({"command":"0x30","transaction":"t","answer_to":"relayclient/)" + QByteArray(189, 'a')
            + R"("})",
        false, false, "answer_to");
    row("answer topic with U+FFFE",
        R"({"command":"0x30","transaction":"t","answer_to":"relayclient/\ufffe"})", false, false,
        "answer_to");
    // The noncharacters beyond the first plane, as JSON writes them (a surrogate pair).
    row("answer topic with U+1FFFE",
        R"({"command":"0x30","transaction":"t","answer_to":"relayclient/\ud83f\udffe"})", false,
        false, "answer_to");
    row("answer topic with U+10FFFF",
        R"({"command":"0x30","transaction":"t","answer_to":"relayclient/a\udbff\udfff"})", false,
        false, "answer_to");
    // From here on transaction and route are sound, so the refusal can be answered even though the
    // command or timing fields are bad.
    row("command as a number", R"({"command":48,"transaction":"t",)" + to + "}", false, true,
        "command");
    row("command not hexadecimal", R"({"command":"48","transaction":"t",)" + to + "}", false, true,
        "command");
    row("no command", R"({"transaction":"t",)" + to + "}", false, true, "command");
    row("probe with a command", R"({"probe":true,"command":"0x30","transaction":"t",)" + to + "}",
        false, true, "probe");
    // reply_within_ms must be a whole number in range: 0, 60001, 1.5 and a string are all refused,
    // while 1000 passes in the first row.
    row("reply time 0", R"({"command":"0x30","transaction":"t",)" + to + R"(,"reply_within_ms":0})",
        false, true, "reply_within_ms");
    row("reply time 60001",
        R"({"command":"0x30","transaction":"t",)" + to + R"(,"reply_within_ms":60001})", false,
        true, "reply_within_ms");
    row("reply time a fraction",
        R"({"command":"0x30","transaction":"t",)" + to + R"(,"reply_within_ms":1.5})", false, true,
        "reply_within_ms");
    row("reply time as text",
        R"({"command":"0x30","transaction":"t",)" + to + R"(,"reply_within_ms":"100"})", false,
        true, "reply_within_ms");
    row("expiry negative", R"({"command":"0x30","transaction":"t",)" + to + R"(,"expires":-1})",
        false, true, "expires");
    // 1e300 is valid JSON but far past the range in which a double holds every whole number, so it
    // is refused as an expiry.
    row("expiry beyond a double's whole numbers",
        R"({"command":"0x30","transaction":"t",)" + to + R"(,"expires":1e300})", false, true,
        "expires");
}

void TestBoardContract::envelopes()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, valid);
    QFETCH(QString, answerTo);
    QFETCH(QString, error);
    // Every row opening with '{' counts as an envelope, valid or not, and the array and the plain
    // text do not.
    QCOMPARE(isEnvelope(payload), payload.startsWith('{'));
    QString why, transaction, topic;
    // why, transaction and topic are out-parameters filled as far as the parse got, which the next
    // comparisons check on refused rows too.
    const auto e = parseEnvelope(payload, &why, &transaction, &topic);
    QCOMPARE(e.has_value(), valid);
    QCOMPARE(topic, answerTo);
    // Beside the noncharacters, any character beyond the first plane is fit for a topic.
    QVERIFY(isAnswerTopic(QStringLiteral("relayclient/c/answer\U0001F600\U0010FFFD")));
    QCOMPARE(transaction, answerTo.isEmpty() ? QString() : QStringLiteral("t"));
    if (!valid) {
        // Each refusal must name its field; the whole reason is printed when it does not.
        QVERIFY2(why.contains(error), qPrintable(why));
        return;
    }
    // What the requesters make of it reads back the same.
    const auto again = parseEnvelope(envelopeJson(*e), &why, &transaction, &topic);
    QVERIFY(again);
    QCOMPARE(again->command, e->command);
    QCOMPARE(again->probe, e->probe);
    QCOMPARE(again->replyWithinMs, e->replyWithinMs);
    QCOMPARE(again->expires, e->expires);
}

void TestBoardContract::answersTravelWhole_data()
{
    QTest::addColumn<bool>("written");
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("probe");
    QTest::addColumn<bool>("replyAsked");
    QTest::addColumn<int>("reply"); // -1: none came
    QTest::newRow("written") << true << int(Failure::None) << false << false << -1;
    QTest::newRow("read, its reply") << true << int(Failure::None) << false << true << 0x05;
    QTest::newRow("read, no reply in time") << true << int(Failure::None) << false << true << -1;
    QTest::newRow("probe") << false << int(Failure::None) << true << false << -1;
    QTest::newRow("probe, port away") << false << int(Failure::Offline) << true << false << -1;
    // One row per listed failure, named by failureName, each with nothing written and no reply.
    for (const Failure f : {Failure::Offline, Failure::Refused, Failure::Busy, Failure::LineFailed,
                            Failure::Expired, Failure::Interlock})
        QTest::addRow("%s", qPrintable(failureName(f))) << false << int(f) << false << false << -1;
    // A failure alongside written true: the command reached the line but the read's reply never
    // came, and the answer must keep both.
    QTest::newRow("port gone while the read waited")
        << true << int(Failure::Offline) << false << true << -1;
}

void TestBoardContract::answersTravelWhole()
{
    QFETCH(bool, written);
    QFETCH(int, failure);
    QFETCH(bool, probe);
    QFETCH(bool, replyAsked);
    QFETCH(int, reply);
    Answer a;
    a.transaction = QStringLiteral("t-1");
    a.written = written;
    a.failure = Failure(failure);
    a.reason = a.failure == Failure::None ? QString() : QStringLiteral("why");
    a.probe = probe;
    a.replyAsked = replyAsked;
    // Only a non-negative table value sets a reply, so -1 leaves the optional empty and the round
    // trip must keep it empty.
    if (reply >= 0)
        a.reply = std::uint8_t(reply);
    // Written by answerJson and read by parseAnswer; every field below must survive, the reason
    // too, which is empty exactly when there is no failure.
    const auto back = parseAnswer(answerJson(a));
    QVERIFY(back);
    QCOMPARE(back->transaction, a.transaction);
    QCOMPARE(back->written, a.written);
    QCOMPARE(back->failure, a.failure);
    QCOMPARE(back->reason, a.reason);
    QCOMPARE(back->probe, a.probe);
    QCOMPARE(back->replyAsked, a.replyAsked);
    QCOMPARE(back->reply, a.reply);
}

void TestBoardContract::answersFromOutside_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("reply"); // -1: none
    // Answers as another side might write them: rows marked taken must parse, the others must be
    // rejected outright.
    QTest::newRow("not JSON") << QByteArray("written") << false << 0 << -1;
    QTest::newRow("no written") << QByteArray(R"({"transaction":"t"})") << false << 0 << -1;
    QTest::newRow("written as text") << QByteArray(R"({"written":"true"})") << false << 0 << -1;
    QTest::newRow("not written, no reason")
        << QByteArray(R"({"written":false})") << false << 0 << -1;
    QTest::newRow("an error this side does not know")
        << QByteArray(R"({"written":false,"error":"melted"})") << true << int(Failure::Refused)
        << -1;
    // A reply that is not one byte in text form does not reject the answer: both rows are taken
    // with no reply.
    QTest::newRow("a reply of two bytes") << QByteArray(R"({"written":true,"reply":"0x01 0x02"})")
                                          << true << int(Failure::None) << -1;
    QTest::newRow("a reply as a number")
        << QByteArray(R"({"written":true,"reply":5})") << true << int(Failure::None) << -1;
}

void TestBoardContract::answersFromOutside()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, taken);
    QFETCH(int, failure);
    QFETCH(int, reply);
    const auto a = parseAnswer(json);
    QCOMPARE(a.has_value(), taken);
    if (!taken)
        return;
    QCOMPARE(int(a->failure), failure);
    // Only whether a reply is present is compared; every taken row here expects none.
    QCOMPARE(a->reply.has_value(), reply >= 0);
}

void TestBoardContract::byteText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<std::optional<QByteArray>>("bytes");
    using Bytes = std::optional<QByteArray>;
    // Each byte is 0x or 0X and exactly two hex digits, either case, with whitespace between and
    // around tokens.
    QTest::newRow("one") << QByteArray("0x15") << Bytes(QByteArray("\x15"));
    QTest::newRow("two, lower case") << QByteArray("0xc9 0xb5") << Bytes(QByteArray("\xC9\xB5"));
    // The explicit length 2 keeps the NUL byte, where the C-string constructor would stop before
    // it.
    QTest::newRow("spaces around")
        << QByteArray("  0X00\t0xFF \n") << Bytes(QByteArray("\x00\xFF", 2));
    QTest::newRow("one digit") << QByteArray("0x5") << Bytes();
    QTest::newRow("three digits") << QByteArray("0x123") << Bytes();
    QTest::newRow("no prefix") << QByteArray("15") << Bytes();
    QTest::newRow("a sign") << QByteArray("0x+5") << Bytes();
    QTest::newRow("not hexadecimal") << QByteArray("0xZZ") << Bytes();
    // A comma is no separator, and empty text is no bytes at all.
    QTest::newRow("a comma") << QByteArray("0x15,0x16") << Bytes();
    QTest::newRow("empty") << QByteArray("") << Bytes();
}

void TestBoardContract::byteText()
{
    QFETCH(QByteArray, text);
    QFETCH(std::optional<QByteArray>, bytes);
    const auto parsed = parseBytesText(text);
    QCOMPARE(parsed, bytes);
    // bytesText need not keep the input's case or spacing, only give text that parseBytesText
    // reads back to the same bytes.
    if (parsed)
        QCOMPARE(parseBytesText(bytesText(*parsed)), parsed);
}

void TestBoardContract::commandsAreTheEncodersOwn()
{
    // Every command the console's encoder can make is taken, with what it is.
    QSet<QByteArray> made;
    // Every operation before DelayedRelay, crossed with each of the 16 values of set, whose low
    // bits are the channel flags: set 5 turns flags 0 and 2 on.
    for (int op = 0; op < int(RelayOperation::DelayedRelay); ++op) {
        for (int set = 0; set < 16; ++set) {
            std::array<int, RelayState::channels> flags {};
            for (int ch = 0; ch < RelayState::channels; ++ch)
                flags[ch] = (set >> ch) & 1;
            const QByteArray bytes = CommandEncoder::channelCommand(RelayOperation(op), flags);
            const CommandKind kind = classify(bytes);
            QVERIFY2(kind.valid, bytes.toHex().constData());
            // Of these, only a read-state command expects an answer from the board, and none is
            // timed.
            QCOMPARE(kind.answered, RelayOperation(op) == RelayOperation::ReadState);
            QCOMPARE(kind.timedSeconds, 0);
            made << bytes;
        }
    }
    for (int ch = 0; ch < RelayState::channels; ++ch) {
        // Timed relays for each channel and every second count from 1 to 255, each classified with
        // its own seconds.
        for (int s = 1; s <= 255; ++s) {
            const QByteArray bytes = CommandEncoder::timedRelay(ch, s);
            const CommandKind kind = classify(bytes);
            QVERIFY(kind.valid && !kind.answered);
            QCOMPARE(kind.timedSeconds, s);
            made << bytes;
        }
    }
    // And nothing else of one or two bytes (the longest the encoder makes).
    QVERIFY(!classify({}).valid);
    // The reverse direction: over all 256 one-byte and 65,536 two-byte strings, classify must
    // accept exactly the ones collected in made.
    for (int a = 0; a < 256; ++a) {
        const QByteArray one(1, char(a));
        QCOMPARE(classify(one).valid, made.contains(one));
        for (int b = 0; b < 256; ++b) {
            const QByteArray two = one + char(b);
            // QFAIL reports the offending pair in hex, which a comparison of two bools would not
            // show.
            if (classify(two).valid != made.contains(two))
                QFAIL(two.toHex().constData());
        }
    }
}

void TestBoardContract::requests_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("retained");
    QTest::addColumn<QString>("responseTopic"); // an MQTT 5 request's
    QTest::addColumn<bool>("carriedOut");
    QTest::addColumn<int>("failure"); // of a refusal
    QTest::addColumn<bool>("answered"); // a refusal with a route
    const QString response = QStringLiteral("relayclient/c/answer");
    // The fixed clock handed to BridgeRequest::parse in requests(); the expiry rows are written
    // against it.
    const qint64 now = 1765432100000;
    const QByteArray to = R"(,"transaction":"t","answer_to":"relayclient/c/answer")";
    // A bare hex payload is carried out with no route to answer on, and a bare payload's refusals
    // have none either.
    QTest::newRow("plain command")
        << QByteArray("0x15") << false << QString() << true << 0 << false;
    QTest::newRow("plain, not a board command")
        << QByteArray("0x40") << false << QString() << false << int(Failure::Refused) << false;
    QTest::newRow("plain, not hexadecimal")
        << QByteArray("on") << false << QString() << false << int(Failure::Refused) << false;
    // Retained messages are refused whether bare or enveloped; only the enveloped refusal has a
    // route.
    QTest::newRow("plain, retained")
        << QByteArray("0x15") << true << QString() << false << int(Failure::Refused) << false;
    QTest::newRow("envelope") << QByteArray(R"({"command":"0x15")" + to + "}") << false << QString()
                              << true << 0 << false;
    QTest::newRow("envelope, not a board command")
        << QByteArray(R"({"command":"0x40")" + to + "}") << false << QString() << false
        << int(Failure::Refused) << true;
    QTest::newRow("envelope, retained") << QByteArray(R"({"command":"0x15")" + to + "}") << true
                                        << QString() << false << int(Failure::Refused) << true;
    // An expiry equal to now counts as passed and is refused as Expired, while one millisecond
    // later still runs.
    QTest::newRow("envelope, expires now")
        << QByteArray(R"({"command":"0x15")" + to + R"(,"expires":)" + QByteArray::number(now)
                      + "}")
        << false << QString() << false << int(Failure::Expired) << true;
    QTest::newRow("envelope, expires a millisecond later")
        << QByteArray(R"({"command":"0x15")" + to + R"(,"expires":)" + QByteArray::number(now + 1)
                      + "}")
        << false << QString() << true << 0 << false;
    // Without a transaction even a sound answer_to gives no route, as in envelopes_data.
    QTest::newRow("envelope, no transaction")
        << QByteArray(R"({"command":"0x15","answer_to":"relayclient/c/answer"})") << false
        << QString() << false << int(Failure::Refused) << false;
    // The padding alone is maxRequestPayload bytes, so the whole payload exceeds a request's limit
    // and its refusal carries no route.
    QTest::newRow("longer than a request")
        << QByteArray(R"({"command":"0x15")" + to + R"(,"x":")" + QByteArray(maxRequestPayload, 'x')
                      + R"("})")
        << false << QString() << false << int(Failure::Refused) << false;
    // An MQTT 5 response topic gives a bare payload a route; one on a board's own topics is
    // refused, and then without a route.
    QTest::newRow("MQTT 5") << QByteArray("0x30") << false << response << true << 0 << false;
    QTest::newRow("MQTT 5, response topic elsewhere")
        << QByteArray("0x30") << false << QStringLiteral("relayboard/b/state") << false
        << int(Failure::Refused) << false;
    QTest::newRow("MQTT 5, not a board command")
        << QByteArray("0x40") << false << response << false << int(Failure::Refused) << true;
}

void TestBoardContract::requests()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, retained);
    QFETCH(QString, responseTopic);
    QFETCH(bool, carriedOut);
    QFETCH(int, failure);
    QFETCH(bool, answered);
    BrokerMessage m;
    m.topic = QStringLiteral("relayboard/bench/command");
    m.payload = payload;
    m.retained = retained;
    m.responseTopic = responseTopic;
    // Correlation data is set only when the row has a response topic.
    m.correlationData = responseTopic.isEmpty() ? QByteArray() : QByteArray("c-1");
    const auto parsed = BridgeRequest::parse(m, 1765432100000);
    if (carriedOut) {
        const auto *r = std::get_if<BridgeRequest::Request>(&parsed);
        QVERIFY(r);
        QVERIFY(r->kind.valid);
        // The route is empty only for a bare payload without a response topic; an envelope or an
        // MQTT 5 request answers on relayclient/c/answer.
        QCOMPARE(r->route.topic,
                 responseTopic.isEmpty() && !payload.startsWith('{')
                     ? QString()
                     : QStringLiteral("relayclient/c/answer"));
        return;
    }
    // Every row not carried out must give a Refusal with the expected failure, a non-empty reason,
    // and a route exactly when the row says answered.
    const auto *refusal = std::get_if<BridgeRequest::Refusal>(&parsed);
    QVERIFY(refusal);
    QCOMPARE(int(refusal->failure), failure);
    QVERIFY(!refusal->reason.isEmpty());
    QCOMPARE(!refusal->route.topic.isEmpty(), answered);
}

void TestBoardContract::loads_data()
{
    // What a bridge announces of its loads, and what a front end makes of it.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << loadsJson({}) << true << QString();
    // 0x03 is the group of bits 0 and 1, shown as CH1+CH2; cover {2, 3, 25} is up on index 2 and
    // down on index 3, shown one-based as CH3 and CH4, with 25 s travel.
    QTest::newRow("a group and a cover")
        << loadsJson({{0x03}, 500, {{2, 3, 25}}}) << true
        << "interlock CH1+CH2 (dead time 500 ms); cover up CH3, down CH4, travel 25 s";
    // A travel of 0 is left out of the text, and the channels keep their order as given, up before
    // down.
    QTest::newRow("cover without travel")
        << loadsJson({{}, 0, {{1, 0, 0}}}) << true << "cover up CH2, down CH1";
    // A channel past CH4, a cover on one channel, and a missing dead_time_ms are each refused.
    QTest::newRow("CH5") << QByteArray(R"({"interlock":["CH1+CH5"],"dead_time_ms":0})") << false
                         << QString();
    QTest::newRow("cover on one channel")
        << QByteArray(R"({"dead_time_ms":0,"covers":[{"up":"CH1","down":"CH1"}]})") << false
        << QString();
    QTest::newRow("no dead time") << QByteArray(R"({"interlock":[]})") << false << QString();
    QTest::newRow("not JSON") << QByteArray("interlock") << false << QString();
}

void TestBoardContract::loads()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    const auto parsed = parseLoads(json);
    QCOMPARE(parsed.has_value(), valid);
    if (!parsed)
        return;
    QCOMPARE(loadsText(*parsed), text);
    QCOMPARE(loadsJson(*parsed), json); // whole both ways
}

// Runs the slots without a QApplication; the moc include supplies the meta-object for the Q_OBJECT
// class declared in this file.
QTEST_APPLESS_MAIN(TestBoardContract)
#include "tst_boardcontract.moc"
