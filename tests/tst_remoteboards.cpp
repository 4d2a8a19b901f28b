// Boards that relay-mqtt owns, driven through a real mosquitto: the bridge's requests and
// answers, relayctl --broker --board, and the console's controller and window on a broker link.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

#include "brokerboards.h"
#include "brokerlink.h"
#include "brokertext.h"
#include "commandencoder.h"
#include "consolerig.h"
#include "mainwindow.h"
#include "mqttclient.h"
#include "mqttfixture.h"
#include "ptyrelayboard.h"
#include "rawpty.h"
#include "remoterig.h"

namespace {

// One board on a pseudo-terminal, its bridge and a broker; `wire` holds what reached the
// board's line after the bridge's first state question.
struct BridgedBoard
{
    TestBroker broker;
    PtyRelayBoard board {[] { return RelayBoardModel::Millis(0); }};
    QByteArray wire;
    std::unique_ptr<BridgeProcess> bridge;

    // `options`: the bridge's further options.
    explicit BridgedBoard(const QString &id = QStringLiteral("bench"),
                          const QStringList &options = {})
    {
        QObject::connect(&board, &PtyRelayBoard::byteReceived,
                         [this](std::uint8_t b) { wire.append(char(b)); });
        startBridge(id, options);
    }
    void startBridge(const QString &id, const QStringList &options = {})
    {
        bridge = std::make_unique<BridgeProcess>(
            QStringLiteral(RELAY_MQTT),
            QStringList {QStringLiteral("--device"), board.slavePath(), QStringLiteral("--broker"),
                         brokerAddress(), QStringLiteral("--id"), id}
                + options);
    }
    QString brokerAddress() const { return QStringLiteral("127.0.0.1:%1").arg(broker.port()); }
};

// A board the test answers for, when it chooses, on a raw pseudo-terminal; its bridge and a
// broker. `wire` holds what reached the line and was not answered at start.
struct SlowBoard
{
    TestBroker broker;
    RawPty line;
    QByteArray wire;
    QSocketNotifier readable {line.master(), QSocketNotifier::Read};
    BridgeProcess bridge {QStringLiteral(RELAY_MQTT),
                          {"--device", line.slavePath(), "--broker",
                           QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--id", "bench"}};
    Remote remote {broker.port()};

    SlowBoard()
    {
        QObject::connect(&readable, &QSocketNotifier::activated, [this] {
            char buffer[64];
            const ssize_t n = ::read(line.master(), buffer, sizeof buffer);
            if (n > 0)
                wire.append(buffer, n);
        });
    }
    [[nodiscard]] bool answer(char b) { return ::write(line.master(), &b, 1) == 1; }
    // The bridge's questions at start, each answered until the state is on the broker.
    [[nodiscard]] bool waitReady()
    {
        if (!remote.waitSynced())
            return false;
        QDeadlineTimer deadline(20000);
        while (!remote.online(QStringLiteral("bench")) && !deadline.hasExpired()) {
            if (wire.endsWith('\x30')) {
                wire.clear();
                if (!answer('\x00'))
                    return false;
            }
            QTest::qWait(5);
        }
        return remote.online(QStringLiteral("bench"));
    }
};

// The answer as the rows write it: the bridge's reason left out (it is there exactly when the
// answer says "error"). False, with both texts, when it differs.
bool answerIs(QJsonObject got, const QString &expected, QString *shown)
{
    const QString reason = got.take(QStringLiteral("reason")).toString();
    const QString text = QString::fromUtf8(QJsonDocument(got).toJson(QJsonDocument::Compact));
    *shown = reason.isEmpty() ? text : QStringLiteral("%1 (reason: %2)").arg(text, reason);
    return text == expected && reason.isEmpty() == !expected.contains(QLatin1String("error"));
}

// Sends a request as a raw message (what a requester of another make might send) and gives
// the answer's JSON, or nothing when none comes within `msecs`.
std::optional<QJsonObject> rawRequest(Remote &remote, BrokerMessage m, int msecs = 5000)
{
    m.responseTopic = remote.boards.responseTopic();
    if (m.correlationData.isEmpty())
        m.correlationData = QByteArray::number(QRandomGenerator::global()->generate());
    std::optional<QJsonObject> answer;
    QObject context;
    QObject::connect(&remote.client, &MqttClient::messageArrived, &context,
                     [&](const BrokerMessage &in) {
                         if (in.topic == m.responseTopic && in.correlationData == m.correlationData)
                             answer = QJsonDocument::fromJson(in.payload).object();
                     });
    if (!remote.client.publish(m))
        return std::nullopt;
    QDeadlineTimer deadline(msecs);
    while (!answer && !deadline.hasExpired())
        QTest::qWait(5);
    return answer;
}

// What a request wrote, as the line shows it before the marker: `wire` first (the bridge's
// state question may follow), or nothing at all, not even a state question, for an empty one.
bool lineIs(const QByteArray &before, const QByteArray &wire)
{
    if (wire.isEmpty())
        return before.isEmpty();
    return before.startsWith(wire) && withoutStateQuestions(before) == withoutStateQuestions(wire);
}

// The console's list once the board "bench" is listed after the ports: its entry's index, or -1
// when it did not come.
int listedBoard(const ConsoleRig &console)
{
    const auto listed
        = [&] { return console.ports.value(console.ports.size() - 1) == QLatin1String("bench"); };
    return QTest::qWaitFor(listed, 10000) ? int(console.ports.size()) - 1 : -1;
}

// That entry chosen and opened: true once the link to the board is open.
bool openEntry(ConsoleRig &console, int entry)
{
    console.controller.choosePort(entry);
    console.controller.openPort();
    return QTest::qWaitFor(
        [&] { return console.controller.portState() == ConsoleController::PortState::Opened; },
        10000);
}

} // namespace

class TestRemoteBoards : public QObject
{
    Q_OBJECT
private slots:
    void requestsAreAnsweredOnce_data();
    void requestsAreAnsweredOnce();
    void concurrentReadsEachGetTheirOwnAnswer();
    void repliesGoToTheQuestionsInTheirOrder();
    void relayctlReadTakesItsOwnReply();
    void consoleReadShowsItsOwnReply();
    void consoleSaysAnInterlockRefusal();
    void consoleWaitsForTheDeadTime();
    void aPlainReadKeepsItsReply_data();
    void aPlainReadKeepsItsReply();
    void relayctlCommands_data();
    void relayctlCommands();
    void relayctlWatchAndBoards();
    void envelopesAreAnsweredOnce_data();
    void envelopesAreAnsweredOnce();
    void aRequestAgainIsNeitherCarriedOutNorAnswered();
    void unplugDuringARead();
    void relayctlFailures_data();
    void relayctlFailures();
    void stoppedBridgeSwitchesNothingLater();
    void bridgeStoppedAfterWriting();
    void boardKnownAgainAfterTheBrokerRestarts();
    void accessListExample();
    void accessListCoversEveryTopic();
    void consoleSaysWhatTheBrokerDenies_data();
    void consoleSaysWhatTheBrokerDenies();
    void consoleDrivesABridgedBoard();
    void consoleBoardListFollowsTheBroker();
    void openBoardWhileTheBrokerIsAway();
    void windowListsBoards();
    void brokerOutageSaidOnce();
    void quickBrokerRestartsAreNoTwin();
};

void TestRemoteBoards::requestsAreAnsweredOnce_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("replyWithin"); // the user property, when not empty
    QTest::addColumn<qint64>("expiresIn"); // ms from now, 0 for none
    QTest::addColumn<bool>("retained");
    QTest::addColumn<QString>("answer"); // the answer's JSON
    QTest::addColumn<QByteArray>("wire"); // on the line, before the bridge's state question

    QTest::newRow("energise CH1 and CH3") << QByteArray("0x15") << QString() << qint64(0) << false
                                          << R"({"written":true})" << QByteArray("\x15");
    QTest::newRow("timed relay in two halves, lower case")
        << QByteArray("0xc9 0xb5") << QString() << qint64(0) << false << R"({"written":true})"
        << QByteArray("\xC9\xB5");
    QTest::newRow("read state with its reply")
        << QByteArray("0x30") << QStringLiteral("1000") << qint64(5000) << false
        << R"({"reply":"0x00","written":true})" << QByteArray("\x30");
    QTest::newRow("reply asked of a command the board does not answer")
        << QByteArray("0x11") << QStringLiteral("500") << qint64(0) << false
        << R"({"reply":null,"written":true})" << QByteArray("\x11");
    const QString refused = QStringLiteral(R"({"error":"refused","written":false})");
    QTest::newRow("not hexadecimal text")
        << QByteArray("ON") << QString() << qint64(0) << false << refused << QByteArray();
    QTest::newRow("no command of the board")
        << QByteArray("0x40") << QString() << qint64(0) << false << refused << QByteArray();
    QTest::newRow("two commands in one")
        << QByteArray("0x11 0x22") << QString() << qint64(0) << false << refused << QByteArray();
    QTest::newRow("hex word with a sign")
        << QByteArray("0x+1") << QString() << qint64(0) << false << refused << QByteArray();
    QTest::newRow("reply time out of range") << QByteArray("0x30") << QStringLiteral("60001")
                                             << qint64(0) << false << refused << QByteArray();
    QTest::newRow("retained") << QByteArray("0x11") << QString() << qint64(0) << true << refused
                              << QByteArray();
    QTest::newRow("expired before the bridge saw it")
        << QByteArray("0x11") << QString() << qint64(-1000) << false
        << R"({"error":"expired","written":false})" << QByteArray();
}

void TestRemoteBoards::requestsAreAnsweredOnce()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, replyWithin);
    QFETCH(qint64, expiresIn);
    QFETCH(bool, retained);
    QFETCH(QString, answer);
    QFETCH(QByteArray, wire);
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));

    BrokerMessage m;
    m.topic = QStringLiteral("relayboard/bench/command");
    m.payload = payload;
    m.retained = retained;
    if (!replyWithin.isEmpty())
        m.userProperties.append({QStringLiteral("reply-within-ms"), replyWithin});
    if (expiresIn != 0)
        m.userProperties.append({QStringLiteral("expires"),
                                 QString::number(QDateTime::currentMSecsSinceEpoch() + expiresIn)});
    const auto got = rawRequest(remote, m);
    QVERIFY2(got, qPrintable(rig.bridge->log()));
    QString shown;
    QVERIFY2(answerIs(*got, answer, &shown),
             qPrintable(shown + QStringLiteral(", wanted ") + answer));
    auto before = lineBeforeMarker(rig.wire, remote, QStringLiteral("bench"));
    QVERIFY2(before, qPrintable(rig.bridge->log()));
    QVERIFY2(lineIs(*before, wire), before->toHex().constData());

    // An answer only to a topic of the requesters' own: one elsewhere is refused unanswered.
    // (The wire is kept whole: the bridge's question after the marker is known by its place.)
    const qsizetype kept = withoutStateQuestions(rig.wire).size();
    BrokerMessage elsewhere;
    elsewhere.topic = m.topic;
    elsewhere.payload = "0x1F";
    elsewhere.responseTopic = QStringLiteral("relayboard/bench/ch1/set");
    elsewhere.correlationData = "x";
    QVERIFY(remote.client.publish(elsewhere));
    QVERIFY(
        rig.bridge->waitForLog(QStringLiteral("the response topic must be under relayclient/")));
    before = lineBeforeMarker(rig.wire, remote, QStringLiteral("bench"));
    QVERIFY2(before, qPrintable(rig.bridge->log()));
    QCOMPARE(withoutStateQuestions(*before).mid(kept), QByteArray());
}

void TestRemoteBoards::concurrentReadsEachGetTheirOwnAnswer()
{
    BridgedBoard rig;
    Remote first(rig.broker.port(), QStringLiteral("first"));
    Remote second(rig.broker.port(), QStringLiteral("second"));
    Remote third(rig.broker.port(), QStringLiteral("third"));
    WAIT_READY(first, rig, QStringLiteral("bench"));
    QVERIFY(second.waitSynced());
    QVERIFY(third.waitSynced());
    // CH1 and CH3 on; the third client's commands release CH4, which is off: the state the
    // reads must report stays 0x05 while the line is busy with them and with the bridge's own
    // questions.
    QSignalSpy set(&third.boards, &BrokerBoards::answered);
    third.boards.request(QStringLiteral("bench"), QByteArray("\x05"), 0, 5000);
    QVERIFY(set.wait(5000));
    QTimer noise;
    int sent = 0;
    QObject::connect(&noise, &QTimer::timeout, [&] {
        third.boards.request(QStringLiteral("bench"), QByteArray("\x28"), 0, 5000);
        ++sent;
    });
    // Pauses longer than the bridge's quiet time: its own state questions go out among the
    // reads.
    noise.start(170);

    QSignalSpy firstAnswers(&first.boards, &BrokerBoards::answered);
    QSignalSpy secondAnswers(&second.boards, &BrokerBoards::answered);
    constexpr int rounds = 10;
    QList<quint64> firstTokens, secondTokens;
    for (int i = 0; i < rounds; ++i) {
        firstTokens << first.boards.request(QStringLiteral("bench"), QByteArray("\x30"), 2000,
                                            5000);
        secondTokens << second.boards.request(QStringLiteral("bench"), QByteArray("\x30"), 2000,
                                              5000);
        QTRY_COMPARE_WITH_TIMEOUT(firstAnswers.size(), i + 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(secondAnswers.size(), i + 1, 10000);
        QTest::qWait(60);
    }
    // Two relayctl reads at once, as two scripts would run them.
    QProcess one, two;
    const QStringList read {"--broker", rig.brokerAddress(), "--board", "bench", "read"};
    one.start(QStringLiteral(RELAYCTL), read);
    two.start(QStringLiteral(RELAYCTL), read);
    QTRY_VERIFY_WITH_TIMEOUT(
        one.state() == QProcess::NotRunning && two.state() == QProcess::NotRunning, 20000);
    for (QProcess *p : {&one, &two}) {
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(p->readAllStandardOutput(), QByteArray("0x05\n"));
    }
    noise.stop();
    // One more read each, as a marker: an answer too many to an earlier read would come before
    // the marker's own, as the bridge answers in line order.
    firstTokens << first.boards.request(QStringLiteral("bench"), QByteArray("\x30"), 2000, 5000);
    secondTokens << second.boards.request(QStringLiteral("bench"), QByteArray("\x30"), 2000, 5000);
    const auto answeredLast = [](const QSignalSpy &spy, quint64 token) {
        return !spy.isEmpty() && spy.last().at(0).value<quint64>() == token;
    };
    QTRY_VERIFY_WITH_TIMEOUT(answeredLast(firstAnswers, firstTokens.last()), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(answeredLast(secondAnswers, secondTokens.last()), 10000);
    QCOMPARE(firstAnswers.size(), rounds + 1);
    QCOMPARE(secondAnswers.size(), rounds + 1);
    for (const QSignalSpy *spy : {&firstAnswers, &secondAnswers}) {
        const QList<quint64> &tokens = spy == &firstAnswers ? firstTokens : secondTokens;
        for (int i = 0; i <= rounds; ++i) {
            QCOMPARE(spy->at(i).at(0).value<quint64>(), tokens[i]);
            const auto answer = spy->at(i).at(1).value<BoardContract::Answer>();
            QVERIFY(answer.written);
            QCOMPARE(answer.reply, std::optional<std::uint8_t>(0x05));
        }
    }
    QVERIFY(sent > 2);
    // Every read reached the line, and so did some of the bridge's own questions, which took
    // none of the replies.
    QTRY_VERIFY2_WITH_TIMEOUT(rig.wire.count('\x30') > 2 * rounds + 2,
                              qPrintable(QString::number(rig.wire.count('\x30'))), 10000);
}

void TestRemoteBoards::relayctlReadTakesItsOwnReply()
{
    // Another client's plain read waits for its reply on the line, then the bridge's own
    // question, then relayctl's read: the three replies differ, and the first of them is on
    // the byte stream after relayctl wrote its read.
    SlowBoard rig;
    QVERIFY(rig.waitReady());
    QVERIFY(rig.remote.client.publish(QStringLiteral("relayboard/bench/command"), "0x30", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30\x30"), 5000); // and the bridge's own
    QProcess read;
    read.start(QStringLiteral(RELAYCTL),
               {"--broker", QStringLiteral("127.0.0.1:%1").arg(rig.broker.port()), "--board",
                "bench", "--timeout", "5000", "read"});
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30\x30\x30"), 10000);
    QVERIFY(rig.answer('\x11')); // the other client's
    QVERIFY(rig.answer('\x22')); // the bridge's
    QVERIFY(rig.answer('\x05')); // relayctl's
    QVERIFY(read.waitForFinished(20000));
    QCOMPARE(read.readAllStandardOutput(), QByteArray("0x05\n"));
    QCOMPARE(read.exitCode(), 0);
}

void TestRemoteBoards::consoleReadShowsItsOwnReply()
{
    // As for relayctl: another client's read, the bridge's own question, then the console's
    // read on the line. Every reply the board sends is shown; only the console's own is
    // announced as the relays' state.
    SlowBoard rig;
    QVERIFY(rig.waitReady());
    Remote remote(rig.broker.port(), QStringLiteral("console"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards,
                                 QStringLiteral("127.0.0.1:%1").arg(rig.broker.port()));
    QVERIFY(openEntry(console, listedBoard(console)));
    QVERIFY(rig.remote.client.publish(QStringLiteral("relayboard/bench/command"), "0x30", false));
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30\x30"), 5000); // and the bridge's own
    console.controller.chooseOperation(3); // read state
    console.controller.send();
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30\x30\x30"), 10000);
    QVERIFY(rig.answer('\x11')); // the other client's
    QVERIFY(rig.answer('\x22')); // the bridge's
    QVERIFY(rig.answer('\x05')); // the console's
    QTRY_VERIFY_WITH_TIMEOUT(console.replies.contains(QStringLiteral("0x05")), 10000);
    // Behind the console's reply, a marker the board sends: every reply before it has come.
    QVERIFY(rig.answer('\x42'));
    QTRY_VERIFY_WITH_TIMEOUT(console.replies.contains(QStringLiteral("0x42")), 10000);
    QCOMPARE(console.replies.last(), QStringLiteral("0x42"));
    // The broker may hand out the answer or the byte stream first: the stream's copy of the
    // console's own reply is shown once at most beside the answer's, and only the answer's
    // carries the state.
    QCOMPARE(console.replies.count(QStringLiteral("0x11")), 1);
    QVERIFY(console.replies.count(QStringLiteral("0x05")) <= 2);
    QVERIFY(!console.replies.contains(QStringLiteral("0x22"))); // the bridge's own
    const QString state = QStringLiteral("吸合：CH1、CH3");
    QCOMPARE(console.meanings.count(state), 1);
    QCOMPARE(console.replies.at(console.meanings.indexOf(state)), QStringLiteral("0x05"));
    QCOMPARE(console.meanings.count(QString()), console.replies.size() - 1);
}

void TestRemoteBoards::consoleSaysAnInterlockRefusal()
{
    // The composer's energise with CH1 and CH2 ticked, on a board whose bridge interlocks
    // them: refused by the bridge, said once in Chinese, nothing written.
    BridgedBoard rig(QStringLiteral("bench"),
                     {QStringLiteral("--interlock"), QStringLiteral("1,2")});
    Remote remote(rig.broker.port(), QStringLiteral("console"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards, rig.brokerAddress());
    const int entry = listedBoard(console);
    QVERIFY(entry >= 0);
    // The entry's tooltip names the group.
    QTRY_VERIFY2_WITH_TIMEOUT(
        console.adapters.value(entry).contains(QStringLiteral("互锁：CH1+CH2")),
        qPrintable(console.adapters.value(entry)), 10000);
    QVERIFY(openEntry(console, entry));
    console.controller.chooseOperation(1); // energise
    console.controller.setChannel(0, true);
    console.controller.setChannel(1, true);
    console.controller.send();
    const QString said
        = BrokerText::text(BrokerText::Kind::BridgeInterlock, BrokerText::Language::Chinese, {});
    QTRY_VERIFY_WITH_TIMEOUT(!console.messages.isEmpty() && console.messages.last().text == said,
                             10000);
    // The marker: CH3 alone goes out, and the refusal was said once, with nothing before it.
    console.controller.setChannel(0, false);
    console.controller.setChannel(1, false);
    console.controller.setChannel(2, true);
    console.controller.send();
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.contains('\x14'), 10000);
    QByteArray written = rig.wire;
    written.replace("\x30", ""); // the bridge's state questions, whenever they came
    QCOMPARE(written, QByteArray("\x14"));
    int times = 0;
    for (const auto &m : std::as_const(console.messages))
        times += m.text == said;
    QCOMPARE(times, 1);
}

void TestRemoteBoards::consoleWaitsForTheDeadTime()
{
    // A dead time longer than the console waits for a bridge's answer by itself: it waits for
    // the dead time too, and the energise goes out after the release, with nothing said.
    BridgedBoard rig(QStringLiteral("bench"),
                     {QStringLiteral("--interlock"), QStringLiteral("1,2"),
                      QStringLiteral("--dead-time"), QStringLiteral("4000")});
    Remote remote(rig.broker.port(), QStringLiteral("console"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards, rig.brokerAddress());
    const int entry = listedBoard(console);
    QVERIFY(entry >= 0);
    // The loads, with the dead time, are known.
    QTRY_VERIFY_WITH_TIMEOUT(console.adapters.value(entry).contains(QStringLiteral("CH1+CH2")),
                             10000);
    QVERIFY(openEntry(console, entry));
    console.controller.chooseOperation(1); // energise
    console.controller.setChannel(0, true);
    console.controller.send();
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.contains('\x11'), 10000);
    console.controller.setChannel(0, false);
    console.controller.setChannel(1, true);
    console.controller.send();
    QTRY_VERIFY2_WITH_TIMEOUT(rig.wire.contains('\x12'),
                              qPrintable(console.messages.value(0).text + rig.bridge->log()),
                              30000);
    QByteArray written = rig.wire;
    written.replace("\x30", ""); // the bridge's state questions, whenever they came
    // CH2 is released before CH1 is energised: not known to be off since the bridge started.
    QCOMPARE(written, QByteArray("\x22\x11\x21\x12"));
    QVERIFY2(console.messages.isEmpty(), qPrintable(console.messages.value(0).text));
}

void TestRemoteBoards::repliesGoToTheQuestionsInTheirOrder()
{
    // A requester's read is on the line, its reply held back until the bridge's own question
    // follows it; the two replies differ.
    SlowBoard rig;
    QVERIFY(rig.waitReady());

    QSignalSpy answers(&rig.remote.boards, &BrokerBoards::answered);
    rig.remote.boards.request(QStringLiteral("bench"), QByteArray("\x30"), 5000, 8000);
    // The request's read is the first byte on the line after the start: a question of the
    // bridge's own in between would stand before it.
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30"), 5000);
    // The line falls quiet: the bridge asks for the state itself.
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30\x30"), 5000);
    QVERIFY(rig.answer('\x01')); // the requester's
    QVERIFY(rig.answer('\x02')); // the bridge's
    QVERIFY(answers.wait(5000));
    QCOMPARE(answers.at(0).at(1).value<BoardContract::Answer>().reply,
             std::optional<std::uint8_t>(0x01));
    QTRY_COMPARE_WITH_TIMEOUT(rig.remote.boards.board(QStringLiteral("bench"))->state,
                              std::optional<std::uint8_t>(0x02), 5000);
}

void TestRemoteBoards::aPlainReadKeepsItsReply_data()
{
    QTest::addColumn<int>("lateMs");
    QTest::newRow("the board answers soon") << 0;
    // The bridge waits a second for the reply to a read nobody waits for; the board answers
    // later than that.
    QTest::newRow("the board answers after the bridge stopped waiting") << 1500;
}

void TestRemoteBoards::aPlainReadKeepsItsReply()
{
    // A read published plainly (mosquitto_pub, Home Assistant: nobody waits for its answer) is
    // on the line before a requester's; the board answers both, slowly, in that order. The
    // requester gets the second reply, not the first.
    QFETCH(int, lateMs);
    SlowBoard rig;
    QVERIFY(rig.waitReady());
    QVERIFY(mqttPublish(rig.broker.port(), QStringLiteral("relayboard/bench/command"), "0x30",
                        {QStringLiteral("-q"), QStringLiteral("1")}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30"), 5000);
    QElapsedTimer sinceOnTheLine;
    sinceOnTheLine.start();
    QSignalSpy answers(&rig.remote.boards, &BrokerBoards::answered);
    rig.remote.boards.request(QStringLiteral("bench"), QByteArray("\x30"), 8000, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire, QByteArray("\x30\x30"), 5000);
    // At least this long after the bridge wrote the plain read.
    if (lateMs > 0)
        QTest::qWait(int(qMax<qint64>(0, lateMs - sinceOnTheLine.elapsed())));
    QVERIFY(answers.isEmpty());
    QVERIFY(rig.answer('\x07')); // the plain read's
    QVERIFY(rig.answer('\x05')); // the requester's
    QVERIFY(answers.wait(5000));
    QCOMPARE(answers.at(0).at(1).value<BoardContract::Answer>().reply,
             std::optional<std::uint8_t>(0x05));
}

void TestRemoteBoards::envelopesAreAnsweredOnce_data()
{
    // The payload: %1 the transaction, %2 the answer topic, %3 a time 5 s ahead, %4 one 1 s
    // ago.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("retained");
    QTest::addColumn<QString>("answer"); // the answer's JSON, without its reason; empty: none
    QTest::addColumn<QByteArray>("wire"); // on the line, before the bridge's state question

    QTest::newRow("energise CH1 and CH3")
        << QByteArray(R"({"command":"0x15","transaction":"%1","answer_to":"%2"})") << false
        << R"({"transaction":"T","written":true})" << QByteArray("\x15");
    QTest::newRow("read state with its reply, before it expires")
        << QByteArray(R"({"command":"0x30","transaction":"%1","answer_to":"%2",)"
                      R"("reply_within_ms":1000,"expires":%3})")
        << false << R"({"reply":"0x00","transaction":"T","written":true})" << QByteArray("\x30");
    QTest::newRow("probe") << QByteArray(R"({"probe":true,"transaction":"%1","answer_to":"%2"})")
                           << false << R"({"probe":true,"transaction":"T","written":false})"
                           << QByteArray();
    const QString refused
        = QStringLiteral(R"({"error":"refused","transaction":"T","written":false})");
    QTest::newRow("not a command of the board")
        << QByteArray(R"({"command":"0x40","transaction":"%1","answer_to":"%2"})") << false
        << refused << QByteArray();
    QTest::newRow("command not in hexadecimal text")
        << QByteArray(R"({"command":21,"transaction":"%1","answer_to":"%2"})") << false << refused
        << QByteArray();
    QTest::newRow("probe with a command")
        << QByteArray(R"({"probe":true,"command":"0x15","transaction":"%1","answer_to":"%2"})")
        << false << refused << QByteArray();
    QTest::newRow("reply time out of range")
        << QByteArray(R"({"command":"0x30","transaction":"%1","answer_to":"%2",)"
                      R"("reply_within_ms":60001})")
        << false << refused << QByteArray();
    QTest::newRow("retained") << QByteArray(
        R"({"command":"0x11","transaction":"%1","answer_to":"%2"})")
                              << true << refused << QByteArray();
    QTest::newRow("expired before the bridge saw it")
        << QByteArray(R"({"command":"0x11","transaction":"%1","answer_to":"%2","expires":%4})")
        << false << R"({"error":"expired","transaction":"T","written":false})" << QByteArray();
    // Where the answer would go is not sound: nothing is written, nobody answered.
    QTest::newRow("no transaction") << QByteArray(R"({"command":"0x11","answer_to":"%2"})") << false
                                    << QString() << QByteArray();
    QTest::newRow("answer topic outside relayclient/") << QByteArray(
        R"({"command":"0x11","transaction":"%1","answer_to":"relayboard/bench/state"})")
                                                       << false << QString() << QByteArray();
    QTest::newRow("not JSON") << QByteArray(R"({"command":"0x11")") << false << QString()
                              << QByteArray();
    // What MQTT forbids or discourages in a topic name: a broker may drop such an answer.
    for (const char *c : {"\\u0001", "\\u001f", "\\u007f", "\\u0085", "\\u009f", "\\ufdd0",
                          "\\ufdef", "\\ufffe", "\\uffff", "\\ud800"})
        QTest::addRow("answer topic with %s", c)
            << QByteArray(R"({"command":"0x11","transaction":"%1","answer_to":"%2/)") + c
                + QByteArray(R"("})")
            << false << QString() << QByteArray();
}

void TestRemoteBoards::envelopesAreAnsweredOnce()
{
    // Requests as a requester of another make sends them: the envelope in the payload of a
    // plain message, which every broker and bridge carries as it is.
    QFETCH(QByteArray, payload);
    QFETCH(bool, retained);
    QFETCH(QString, answer);
    QFETCH(QByteArray, wire);
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));

    const QByteArray transaction = QByteArray::number(QRandomGenerator::global()->generate());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    payload.replace("%1", transaction)
        .replace("%2", remote.boards.responseTopic().toUtf8())
        .replace("%3", QByteArray::number(now + 5000))
        .replace("%4", QByteArray::number(now - 1000));
    QList<QJsonObject> answers;
    connect(&remote.client, &MqttClient::messageArrived, this, [&](const BrokerMessage &in) {
        const QJsonObject o = QJsonDocument::fromJson(in.payload).object();
        if (in.topic == remote.boards.responseTopic()
            && o.value(QStringLiteral("transaction")).toString()
                == QString::fromLatin1(transaction))
            answers << o;
    });
    QVERIFY(remote.client.publish(QStringLiteral("relayboard/bench/command"), payload, retained));
    auto before = lineBeforeMarker(rig.wire, remote, QStringLiteral("bench"));
    QVERIFY2(before, qPrintable(rig.bridge->log()));
    if (!answer.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(!answers.isEmpty(), 10000);
    QVERIFY2(lineIs(*before, wire), before->toHex().constData());
    if (answer.isEmpty()) {
        // The marker's way through the bridge is behind the request's: an answer would have
        // come before the marker reached the line.
        QVERIFY2(rig.bridge->waitForLog(QStringLiteral("nothing sent")),
                 qPrintable(rig.bridge->log()));
        QCOMPARE(answers.size(), 0);
        return;
    }
    QCOMPARE(answers.size(), 1);
    QJsonObject got = answers.first();
    got.insert(QStringLiteral("transaction"), QStringLiteral("T"));
    QString shown;
    QVERIFY2(answerIs(got, answer, &shown),
             qPrintable(shown + QStringLiteral(", wanted ") + answer));
}

void TestRemoteBoards::aRequestAgainIsNeitherCarriedOutNorAnswered()
{
    // Whoever read a request could send it again, or another command in its name: the bridge
    // would answer into the first requester's corner as if that requester had asked.
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    int answers = 0;
    connect(&remote.client, &MqttClient::messageArrived, this, [&](const BrokerMessage &in) {
        answers += in.topic == remote.boards.responseTopic()
            && QJsonDocument::fromJson(in.payload).object().value(QStringLiteral("transaction"))
                == QStringLiteral("t-1");
    });
    const QByteArray energise = R"({"command":"0x15","transaction":"t-1","answer_to":")"
        + remote.boards.responseTopic().toUtf8() + R"("})";
    QByteArray other = energise;
    other.replace("0x15", "0x40"); // refused: its refusal would be an answer too
    for (const QByteArray &payload : {energise, energise, other})
        QVERIFY(remote.client.publish(QStringLiteral("relayboard/bench/command"), payload, false));
    // The probe's answer comes on the same topic behind any answer to the three.
    QSignalSpy probed(&remote.boards, &BrokerBoards::answered);
    QVERIFY(remote.boards.probe(QStringLiteral("bench"), 10000) != 0);
    QVERIFY(probed.wait(10000));
    QCOMPARE(answers, 1);
    QVERIFY2(rig.bridge->waitForLog(QStringLiteral("came before")), qPrintable(rig.bridge->log()));
    const auto before = lineBeforeMarker(rig.wire, remote, QStringLiteral("bench"));
    QVERIFY2(before, qPrintable(rig.bridge->log()));
    QVERIFY2(lineIs(*before, "\x15"), before->toHex().constData());
}

void TestRemoteBoards::unplugDuringARead()
{
    // relayctl read through the broker; the board's adapter is pulled before the board
    // answered: the board went offline (status 8), not "no reply, check its power" (5).
    SlowBoard rig;
    QVERIFY(rig.waitReady());
    QProcess relayctl;
    relayctl.start(QStringLiteral(RELAYCTL),
                   {"--broker", QStringLiteral("127.0.0.1:%1").arg(rig.broker.port()), "--board",
                    "bench", "--timeout", "10000", "read"});
    QTRY_VERIFY_WITH_TIMEOUT(rig.wire.startsWith('\x30'), 20000);
    rig.line.closeMaster();
    QVERIFY(relayctl.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(relayctl.readAllStandardError());
    QCOMPARE(relayctl.exitCode(), 8);
    QVERIFY2(err.contains(QLatin1String("went offline")), qPrintable(err));
}

void TestRemoteBoards::relayctlCommands_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("on") << QStringList {"on", "1", "CH3"} << QString() << QByteArray("\x15");
    QTest::newRow("set") << QStringList {"set", "ch2"} << QString() << QByteArray("\x02");
    QTest::newRow("off") << QStringList {"off", "4"} << QString() << QByteArray("\x28");
    QTest::newRow("delay") << QStringList {"delay", "45", "CH2"} << QString()
                           << QByteArray("\xC9\xB5");
    QTest::newRow("read") << QStringList {"read"} << QStringLiteral("0x00\n") << QByteArray("\x30");
    QTest::newRow("read --json")
        << QStringList {"read", "--json"}
        << QStringLiteral(R"({"reply":"0x00","ch1":"OFF","ch2":"OFF","ch3":"OFF","ch4":"OFF"})"
                          "\n")
        << QByteArray("\x30");
}

void TestRemoteBoards::relayctlCommands()
{
    QFETCH(QStringList, command);
    QFETCH(QString, out);
    QFETCH(QByteArray, wire);
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    const Run r
        = relayctl(QStringList {"--broker", rig.brokerAddress(), "--board", "bench"} + command);
    QCOMPARE(r.err, QString());
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, out);
    // It returned once the bridge had written the command: the bytes are on their way.
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire.left(wire.size()), wire, 5000);
}

void TestRemoteBoards::relayctlWatchAndBoards()
{
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));

    QProcess watch;
    watch.start(QStringLiteral(RELAYCTL),
                {"--broker", rig.brokerAddress(), "--board", "bench", "watch", "--json"});
    QVERIFY(watch.waitForStarted());
    // Subscribed once the first event comes through: a reply is sent until one does.
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            rig.board.sendRaw(QByteArray("\x07"));
            QTest::qWait(100);
            out += watch.readAllStandardOutput();
            return out.contains("reply");
        }(),
        20000);
    out.clear();
    rig.board.sendKeyReport(true, 0x00, 0xFF, 0x45, 0xBA);
    QTRY_VERIFY_WITH_TIMEOUT((out += watch.readAllStandardOutput()).contains('\n'), 10000);
    const QJsonObject event = QJsonDocument::fromJson(out.trimmed()).object();
    QCOMPARE(event.value(QStringLiteral("kind")).toString(), QStringLiteral("long"));
    QCOMPARE(event.value(QStringLiteral("bytes")).toVariant().toStringList(),
             QStringList({"0x00", "0xFF", "0x45", "0xBA"}));
    watch.terminate();
    QVERIFY(watch.waitForFinished(10000));
    QCOMPARE(watch.exitCode(), 0);

    // A second board whose bridge waits for its device: known, offline.
    BridgeProcess away(QStringLiteral(RELAY_MQTT),
                       {"--device", "/nonexistent/tty", "--wait", "--broker", rig.brokerAddress(),
                        "--id", "attic"});
    QTRY_VERIFY_WITH_TIMEOUT(remote.boards.board(QStringLiteral("attic")).has_value(), 20000);
    Run r = relayctl({"--broker", rig.brokerAddress(), "boards"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({"attic                offline state unknown",
                          "bench                online  ch1=OFF ch2=OFF ch3=OFF ch4=OFF"}));
    r = relayctl({"--broker", rig.brokerAddress(), "boards", "--json"});
    QCOMPARE(r.status, 0);
    QCOMPARE(
        r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
        QStringList(
            {R"({"availability":"offline","board":"attic","state":null})",
             R"({"availability":"online","board":"bench","state":{"ch1":"OFF","ch2":"OFF","ch3":"OFF","ch4":"OFF"}})"}));
}

void TestRemoteBoards::relayctlFailures_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<bool>("brokerThere");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("unknown board") << "cellar" << true << 8 << "board cellar is not known";
    QTest::newRow("offline board") << "attic" << true << 8 << "board attic is offline";
    QTest::newRow("no broker") << "bench" << false << 7 << "cannot reach the broker";
}

void TestRemoteBoards::relayctlFailures()
{
    QFETCH(QString, board);
    QFETCH(bool, brokerThere);
    QFETCH(int, status);
    QFETCH(QString, says);
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    BridgeProcess away(QStringLiteral(RELAY_MQTT),
                       {"--device", "/nonexistent/tty", "--wait", "--broker", rig.brokerAddress(),
                        "--id", "attic"});
    QTRY_VERIFY_WITH_TIMEOUT(remote.boards.board(QStringLiteral("attic")).has_value(), 20000);
    if (!brokerThere)
        rig.broker.stop();
    const Run r = relayctl({"--broker", rig.brokerAddress(), "--board", board, "on", "1"});
    QCOMPARE(r.status, status);
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    if (brokerThere) {
        const auto before = lineBeforeMarker(rig.wire, remote, QStringLiteral("bench"));
        QVERIFY2(before, qPrintable(rig.bridge->log()));
        QCOMPARE(*before, QByteArray());
    } else {
        QCOMPARE(rig.wire, QByteArray()); // nothing can come without the broker
    }
}

void TestRemoteBoards::stoppedBridgeSwitchesNothingLater()
{
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    ::kill(rig.bridge->pid(), SIGSTOP);
    const Run r = relayctl(
        {"--broker", rig.brokerAddress(), "--board", "bench", "--timeout", "300", "on", "2"});
    // It is found silent before the command goes out.
    QCOMPARE(r.status, 9);
    QVERIFY2(r.err.contains(QLatin1String("did not answer a probe within 300 ms")),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(QLatin1String("nothing was sent")), qPrintable(r.err));
    ::kill(rig.bridge->pid(), SIGCONT);
    // The bridge reads the command it was sent while stopped, and leaves it.
    QVERIFY(rig.bridge->waitForLog(QStringLiteral("expired before the bridge saw it")));
    const auto before = lineBeforeMarker(rig.wire, remote, QStringLiteral("bench"));
    QVERIFY2(before, qPrintable(rig.bridge->log()));
    QCOMPARE(*before, QByteArray());
}

void TestRemoteBoards::bridgeStoppedAfterWriting()
{
    // The bridge writes the read, then stops before it answers: relayctl cannot know whether
    // the command reached the line, and says what it knows and how to find out.
    SlowBoard rig;
    QVERIFY(rig.waitReady());
    rig.wire.clear();
    QObject context;
    connect(&rig.readable, &QSocketNotifier::activated, &context, [&] {
        if (rig.wire.contains('\x30'))
            ::kill(rig.bridge.pid(), SIGSTOP);
    });
    const Run r = relayctl({"--broker", QStringLiteral("127.0.0.1:%1").arg(rig.broker.port()),
                            "--board", "bench", "--timeout", "1000", "read"});
    ::kill(rig.bridge.pid(), SIGCONT);
    QCOMPARE(rig.wire, QByteArray("\x30"));
    QCOMPARE(r.status, 9);
    QVERIFY2(r.err.contains(QLatin1String("may have written this one just before")),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(QLatin1String("boards")), qPrintable(r.err));
}

void TestRemoteBoards::boardKnownAgainAfterTheBrokerRestarts()
{
    // A broker without persistence forgets every board when it restarts; the bridge announces
    // its board again once it has reconnected. relayctl, started in between, waits for it.
    BridgedBoard rig;
    Remote remote(rig.broker.port());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    ::kill(rig.bridge->pid(), SIGSTOP);
    rig.broker.stop();
    QVERIFY(rig.broker.start());
    // The bridge goes on once relayctl has taken the broker's boards in whole, without bench.
    TestSubscriber sync(rig.broker.port(), QStringLiteral("relayclient/+/sync"));
    QVERIFY(sync.isReady());
    QProcess run;
    QSignalSpy finished(&run, &QProcess::finished);
    run.start(
        QStringLiteral(RELAYCTL),
        {"--broker", rig.brokerAddress(), "--board", "bench", "--timeout", "20000", "on", "1"});
    QVERIFY(sync.waitFor([](const MqttMessage &) { return true; }).has_value());
    ::kill(rig.bridge->pid(), SIGCONT);
    QVERIFY(finished.count() > 0 || finished.wait(60000));
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
    // The command once; the bridge asks for the state again after it reconnected, before the
    // command or after it, as the machine's pace has it.
    QTRY_COMPARE_WITH_TIMEOUT(QByteArray(rig.wire).replace('\x30', QByteArray()),
                              QByteArray("\x11"), 10000);
}

void TestRemoteBoards::accessListExample()
{
    // The example in the documentation of bridges, as shipped: the operator switches relays,
    // anybody else reads.
    QFile file(QStringLiteral(EXAMPLE_ACL));
    QVERIFY(file.open(QIODevice::ReadOnly));
    BrokerConfig config;
    config.acl = file.readAll();
    QFile doc(QStringLiteral(BRIDGES_MD));
    QVERIFY(doc.open(QIODevice::ReadOnly));
    QVERIFY2(doc.readAll().contains(config.acl.trimmed()),
             "docs/bridges.md shows another access list than the example file");
    // The operator's password is the one Remote logs in with.
    config.users = {{"bridge", "b-secret"}, {"operator", "secret"}, {"viewer", "v-secret"}};
    QTemporaryDir dir;
    for (const auto &[user, password] : std::as_const(config.users)) {
        QFile pw(dir.filePath(user));
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.write(password.toUtf8() + '\n');
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    TestBroker broker(config);
    PtyRelayBoard board([] { return RelayBoardModel::Millis(0); });
    QByteArray wire;
    connect(&board, &PtyRelayBoard::byteReceived,
            [&wire](std::uint8_t b) { wire.append(char(b)); });
    const QString address = QStringLiteral("127.0.0.1:%1").arg(broker.port());
    BridgeProcess bridge(QStringLiteral(RELAY_MQTT),
                         {"--device", board.slavePath(), "--broker", address, "--id", "bench",
                          "--username", "bridge", "--password-file", dir.filePath("bridge")});
    QVERIFY2(bridge.waitForLog(QStringLiteral("connected to the broker")),
             qPrintable(bridge.log()));
    const auto as = [&](const QString &user, const QStringList &command) {
        return relayctl(QStringList {"--broker", address, "--username", user, "--password-file",
                                     dir.filePath(user)}
                        + command);
    };
    // Online with its state: the bridge's questions at start are behind it (see WAIT_READY).
    Run r;
    QTRY_VERIFY_WITH_TIMEOUT((r = as("viewer", {"boards"})).out.startsWith("bench "), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(
        (r = as("viewer", {"boards"})).out.contains(QLatin1String(" online  ch1=OFF")),
        qPrintable(r.out + r.err), 20000);
    QVERIFY(wire.endsWith('\x30'));
    wire.clear();
    // Requests stay between requester and bridge: the operator, who may send them, reads what
    // the boards say, not another requester's transaction and answer topic.
    Remote eavesdropper(broker.port(), QStringLiteral("eavesdropper"), QStringLiteral("operator"));
    QVERIFY(eavesdropper.waitSynced());
    int requestsSeen = 0;
    connect(&eavesdropper.client, &MqttClient::messageArrived, this, [&](const BrokerMessage &m) {
        requestsSeen += m.topic.endsWith(QLatin1String("/command"));
    });
    QSignalSpy heard(&eavesdropper.client, &MqttClient::subscribed);
    QSignalSpy notHeard(&eavesdropper.client, &MqttClient::subscriptionDenied);
    QVERIFY(eavesdropper.client.subscribe(QStringLiteral("relayboard/#")));
    QTRY_VERIFY_WITH_TIMEOUT(heard.count() + notHeard.count() > 0, 10000);
    r = as("viewer", {"--board", "bench", "on", "2"});
    QCOMPARE(r.status, 6);
    QVERIFY2(r.err.contains(QLatin1String("does not take relayboard/bench/command")),
             qPrintable(r.err));
    r = as("operator", {"--board", "bench", "on", "1"});
    QVERIFY2(r.status == 0, qPrintable(r.err + bridge.log()));
    // The state that follows the request left the broker behind any copy of the request.
    const auto seenOn = [&] {
        const auto b = eavesdropper.boards.board(QStringLiteral("bench"));
        return b && b->state == 0x01;
    };
    QTRY_VERIFY_WITH_TIMEOUT(seenOn(), 10000);
    QCOMPARE(requestsSeen, 0);
    r = as("operator", {"--board", "bench", "read"});
    QCOMPARE(r.out, QStringLiteral("0x01\n"));
    // The viewer's command never reached the line; the operator's did, first, then its read.
    QTRY_COMPARE_WITH_TIMEOUT(withoutStateQuestions(wire), QByteArray("\x11\x30"), 5000);
    QVERIFY(wire.startsWith('\x11'));
    QVERIFY(!bridge.log().contains(QLatin1String("does not take")));
}

namespace {

// A client of the test logged in as `user` (password "secret"), connected; nullptr when it
// could not connect.
std::unique_ptr<MqttClient> loggedIn(int port, const QString &user)
{
    auto client = std::make_unique<MqttClient>();
    MqttSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.clientId = QStringLiteral("walk-%1").arg(user);
    settings.username = user;
    settings.password = QStringLiteral("secret");
    MqttClient::Failure why;
    if (!client->start(settings, &why))
        return nullptr;
    QSignalSpy connected(client.get(), &MqttClient::connected);
    if (!client->isConnected() && !connected.wait(20000))
        return nullptr;
    return client;
}

// Subscribes and waits for the broker's answer; true when it granted the subscription.
bool subscribed(MqttClient &client, const QString &pattern)
{
    QSignalSpy granted(&client, &MqttClient::subscribed);
    QSignalSpy denied(&client, &MqttClient::subscriptionDenied);
    if (!client.subscribe(pattern, MqttClient::Echo::OwnMessagesToo))
        return false;
    QDeadlineTimer deadline(20000);
    while (granted.isEmpty() && denied.isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    return !granted.isEmpty();
}

} // namespace

void TestRemoteBoards::accessListCoversEveryTopic()
{
    // Every topic of a board, walked as each user of the example access list: the bridge's
    // outputs are what everybody who drives or watches reads; its inputs are what the operator
    // writes and nobody but the bridge reads (a request names its requester's answer topic).
    using BoardContract::Leaf;
    QFile file(QStringLiteral(EXAMPLE_ACL));
    QVERIFY(file.open(QIODevice::ReadOnly));
    BrokerConfig config;
    // A watcher of the test's own, who reads everything.
    config.acl = file.readAll() + "\nuser watcher\ntopic read #\n";
    for (const char *user : {"bridge", "operator", "viewer", "watcher"})
        config.users.append({QString::fromLatin1(user), QStringLiteral("secret")});
    TestBroker broker(config);
    // What the documentation promises each user, for a board's topics: the state as a page or
    // a dashboard shows it is everybody's.
    const QList<Leaf> stateForAll
        = {Leaf::Availability, Leaf::State, Leaf::Loads, Leaf::CoverState, Leaf::CoverPosition};
    const auto mayRead = [&](const QString &user, Leaf leaf) {
        if (user == QLatin1String("bridge"))
            return true;
        if (user == QLatin1String("operator"))
            return BoardContract::isBridgeOutput(leaf);
        return stateForAll.contains(leaf);
    };
    const auto mayWrite = [&](const QString &user, Leaf leaf) {
        if (user == QLatin1String("bridge"))
            return true;
        return user == QLatin1String("operator") && !BoardContract::isBridgeOutput(leaf);
    };
    QList<QPair<Leaf, QString>> topics;
    for (int l = int(Leaf::Availability); l <= int(Leaf::CoverPosition); ++l) {
        const Leaf leaf = Leaf(l);
        topics.append({leaf, BoardContract::topic(QStringLiteral("bench"), leaf, 0)});
    }

    // Writes, seen by the watcher; each user's ends with a word in its own corner, which the
    // watcher gets after everything that user's broker took before it.
    auto watcher = loggedIn(broker.port(), QStringLiteral("watcher"));
    QVERIFY(watcher);
    QStringList seen;
    connect(watcher.get(), &MqttClient::messageArrived, this,
            [&](const BrokerMessage &m) { seen << m.topic; });
    QVERIFY(subscribed(*watcher, QStringLiteral("relayboard/#")));
    QVERIFY(subscribed(*watcher, QStringLiteral("relayclient/#")));
    QStringList wrong;
    for (const QString &user :
         {QStringLiteral("bridge"), QStringLiteral("operator"), QStringLiteral("viewer")}) {
        auto client = loggedIn(broker.port(), user);
        QVERIFY2(client, qPrintable(user));
        seen.clear();
        for (const auto &[leaf, topic] : std::as_const(topics))
            QVERIFY(client->publish(topic, "0", false));
        const QString done = QStringLiteral("relayclient/walk-%1/done").arg(user);
        QVERIFY(client->publish(done, "0", false));
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(done), 20000);
        for (const auto &[leaf, topic] : std::as_const(topics)) {
            if (seen.contains(topic) != mayWrite(user, leaf))
                wrong << QStringLiteral("%1 %2 write %3")
                             .arg(user, seen.contains(topic) ? "may" : "may not", topic);
        }
    }

    // Reads: every topic holds a retained message; a subscription to all of them hands over
    // those the user may read, before the word the user then sends itself.
    auto bridge = loggedIn(broker.port(), QStringLiteral("bridge"));
    QVERIFY(bridge);
    seen.clear();
    for (const auto &[leaf, topic] : std::as_const(topics))
        QVERIFY(bridge->publish(topic, "0", true));
    QVERIFY(bridge->publish(QStringLiteral("relayboard/bench/zzz"), "0", false));
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains(QStringLiteral("relayboard/bench/zzz")), 20000);
    bridge.reset();
    for (const QString &user :
         {QStringLiteral("bridge"), QStringLiteral("operator"), QStringLiteral("viewer")}) {
        auto client = loggedIn(broker.port(), user);
        QVERIFY2(client, qPrintable(user));
        QStringList got;
        connect(client.get(), &MqttClient::messageArrived, this,
                [&](const BrokerMessage &m) { got << m.topic; });
        const QString done = QStringLiteral("relayclient/walk-%1/done").arg(user);
        QVERIFY(subscribed(*client, QStringLiteral("relayboard/#")));
        QVERIFY2(subscribed(*client, done), qPrintable(user));
        QVERIFY(client->publish(done, "0", false));
        QTRY_VERIFY_WITH_TIMEOUT(got.contains(done), 20000);
        for (const auto &[leaf, topic] : std::as_const(topics)) {
            if (got.contains(topic) != mayRead(user, leaf))
                wrong << QStringLiteral("%1 %2 read %3")
                             .arg(user, got.contains(topic) ? "may" : "may not", topic);
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

void TestRemoteBoards::consoleSaysWhatTheBrokerDenies_data()
{
    // The example access list with one line changed; what the console then says names this
    // topic.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("instead");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("said");
    QTest::newRow("a board's commands")
        << QByteArray("topic write relayboard/+/command\n") << QByteArray()
        << "relayboard/bench/command" << int(BrokerText::Kind::PublishDenied);
    QTest::newRow("its own corner")
        << QByteArray("pattern readwrite relayclient/%c/#")
        << QByteArray("pattern read relayclient/%c/#") << "relayclient/console/"
        << int(BrokerText::Kind::OwnCornerDenied);
}

void TestRemoteBoards::consoleSaysWhatTheBrokerDenies()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, instead);
    QFETCH(QString, topic);
    QFETCH(int, said);
    QFile file(QStringLiteral(EXAMPLE_ACL));
    QVERIFY(file.open(QIODevice::ReadOnly));
    BrokerConfig config;
    config.acl = file.readAll();
    QVERIFY(config.acl.contains(line));
    config.acl.replace(line, instead);
    config.users = {{"bridge", "secret"}, {"operator", "secret"}};
    QTemporaryDir dir;
    QFile pw(dir.filePath("bridge"));
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write("secret\n");
    pw.close();
    TestBroker broker(config);
    PtyRelayBoard board([] { return RelayBoardModel::Millis(0); });
    BridgeProcess bridge(QStringLiteral(RELAY_MQTT),
                         {"--device", board.slavePath(), "--broker",
                          QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--id", "bench",
                          "--username", "bridge", "--password-file", dir.filePath("bridge")});
    QVERIFY2(bridge.waitForLog(QStringLiteral("connected to the broker")),
             qPrintable(bridge.log()));
    Remote remote(broker.port(), QStringLiteral("console"), QStringLiteral("operator"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards, QStringLiteral("127.0.0.1:%1").arg(broker.port()));
    const QString exactTopic = topic.endsWith(QLatin1Char('/')) ? remote.boards.syncTopic() : topic;
    QVERIFY(exactTopic.startsWith(topic));
    const QString expected
        = BrokerText::text(BrokerText::Kind(said), BrokerText::Language::Chinese,
                           {.broker = QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                            .topic = exactTopic,
                            .words = BrokerText::reasonWords(0x87, BrokerText::Language::Chinese)});
    const auto saidOnce = [&] {
        int times = 0;
        for (const auto &m : std::as_const(console.messages))
            times += m.text == expected;
        return times;
    };
    if (said == int(BrokerText::Kind::PublishDenied)) {
        const int entry = listedBoard(console);
        QVERIFY(entry >= 0);
        console.controller.choosePort(entry);
        console.controller.openPort();
    }
    QTRY_VERIFY2_WITH_TIMEOUT(!console.messages.isEmpty(), qPrintable(bridge.log()), 20000);
    QVERIFY2(saidOnce() == 1, qPrintable(console.messages.first().text + u'\n' + expected));
    QVERIFY(console.messages.first().text.contains(QStringLiteral("访问控制列表")));
    QVERIFY(console.controller.portState() != ConsoleController::PortState::Opened);
    // Nothing more comes of it: no bridge blamed for an answer it never had a chance to give.
    QTest::qWait(BrokerLink::bridgeAnswerMs + 500);
    QCOMPARE(console.messages.size(), 1);
}

void TestRemoteBoards::consoleDrivesABridgedBoard()
{
    BridgedBoard rig;
    Remote remote(rig.broker.port(), QStringLiteral("console"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards, rig.brokerAddress());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    const int entry = listedBoard(console);
    QVERIFY(entry >= 0);
    QVERIFY(console.adapters[entry].contains(rig.brokerAddress()));
    QVERIFY(console.adapters[entry].contains(QStringLiteral("在线")));

    // Com3 is a pseudo-terminal of the rig: held by nobody. The board's entry opens the broker
    // link.
    QVERIFY(openEntry(console, entry));
    QCOMPARE(console.messages.size(), 0);
    QVERIFY(qobject_cast<BrokerLink *>(&console.controller.link()));

    console.controller.chooseOperation(1); // energise
    console.controller.setChannel(0, true);
    console.controller.send();
    QTRY_COMPARE_WITH_TIMEOUT(rig.wire.left(1), QByteArray("\x11"), 5000);
    // What the list tells of the board follows it while it is open.
    QTRY_VERIFY_WITH_TIMEOUT(console.adapters[entry].contains(QStringLiteral("吸合：CH1")), 10000);
    console.controller.chooseOperation(3); // read state
    console.controller.send();
    // Open means the board's byte stream is subscribed: the first reply is not lost. The
    // read's own reply comes with the bridge's answer (the state it means beside it), and its
    // copy on the byte stream, which the broker may hand out first, is shown once at most.
    QTRY_VERIFY_WITH_TIMEOUT(console.meanings.contains(QStringLiteral("吸合：CH1")), 10000);
    QCOMPARE(console.replies.value(0), QStringLiteral("0x01"));
    QVERIFY(console.replies.size() <= 2);
    QCOMPARE(console.replies.count(QStringLiteral("0x01")), console.replies.size());

    rig.board.sendKeyReport(false, 0x00, 0xFF, 0x16, 0xE9);
    QTRY_COMPARE_WITH_TIMEOUT(console.controller.keyReports().model()->rowCount(), 1, 10000);

    // The chaser's steps go out through the broker (the bridge's question after the reads may
    // still come among them).
    const qsizetype from = withoutStateQuestions(rig.wire).size();
    console.controller.startChaser();
    console.controller.chaser().tick();
    console.controller.chaser().tick();
    QTRY_COMPARE_WITH_TIMEOUT(withoutStateQuestions(rig.wire).mid(from, 2),
                              QByteArray("\x01\x00", 2), 5000);

    // The board goes offline (its bridge ends): the same as a lost device.
    rig.bridge.reset();
    QTRY_COMPARE_WITH_TIMEOUT(console.controller.portState(), ConsoleController::PortState::Reopen,
                              20000);
    QCOMPARE(console.testRunning.last(), false);
    QCOMPARE(console.messages.last().text, QStringLiteral("串口未被正常打开。"));
    // And while it waits to be opened again.
    QTRY_VERIFY_WITH_TIMEOUT(console.adapters[entry].contains(QStringLiteral("离线")), 10000);
    // Opening it again says why it cannot be done.
    console.controller.openPort();
    QVERIFY2(console.messages.last().text.contains(QStringLiteral("已离线")),
             qPrintable(console.messages.last().text));
    QCOMPARE(console.controller.portState(), ConsoleController::PortState::Reopen);
}

void TestRemoteBoards::openBoardWhileTheBrokerIsAway()
{
    // The console cannot know what a bridge does while the broker is out of reach: the open
    // board's entry says so and keeps the last state heard, marked as such.
    BridgedBoard rig;
    Remote remote(rig.broker.port(), QStringLiteral("console"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards, rig.brokerAddress());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    const int entry = listedBoard(console);
    QVERIFY(openEntry(console, entry));
    console.controller.chooseOperation(1); // energise
    console.controller.setChannel(0, true);
    console.controller.send();
    QTRY_VERIFY_WITH_TIMEOUT(console.adapters[entry].contains(QStringLiteral("吸合：CH1")), 10000);

    rig.broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(console.adapters[entry].contains(QStringLiteral("连不上代理服务器")),
                             20000);
    const QString text = console.adapters[entry];
    QVERIFY2(text.contains(QStringLiteral("吸合：CH1（最后所知")), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("离线")), qPrintable(text));
}

void TestRemoteBoards::consoleBoardListFollowsTheBroker()
{
    BridgedBoard rig;
    Remote remote(rig.broker.port(), QStringLiteral("console"));
    // The bridge holds Com3 of this console: the open failure points at the broker.
    ConsoleRig console;
    *console.com3 = rig.board.slavePath();
    console.controller.setBroker(&remote.boards, rig.brokerAddress());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    QTRY_COMPARE_WITH_TIMEOUT(console.ports, QStringList({"Com3", "bench"}), 10000);
    console.controller.choosePort(0);
    console.controller.openPort();
    QVERIFY2(console.messages.last().text.contains(QStringLiteral("relay-mqtt")),
             qPrintable(console.messages.last().text));
    QVERIFY(console.messages.last().text.contains(QStringLiteral("经代理服务器")));
    QVERIFY2(console.messages.last().text.contains(QStringLiteral("名称：bench")),
             qPrintable(console.messages.last().text));

    // A second board comes and goes; the selection stays on its entry.
    console.controller.choosePort(1);
    PtyRelayBoard other;
    auto second
        = std::make_unique<BridgeProcess>(QStringLiteral(RELAY_MQTT),
                                          QStringList {"--device", other.slavePath(), "--broker",
                                                       rig.brokerAddress(), "--id", "attic"});
    QTRY_COMPARE_WITH_TIMEOUT(console.ports, QStringList({"Com3", "attic", "bench"}), 20000);
    QCOMPARE(console.currentPort, 2);
    // Its bridge ends: offline (its last words), still listed, and said so.
    second.reset();
    QTRY_VERIFY_WITH_TIMEOUT(console.adapters.value(1).contains(QStringLiteral("离线")), 20000);
    // Its retained availability deleted: gone from the list.
    Remote cleaner(rig.broker.port(), QStringLiteral("cleaner"));
    QVERIFY(cleaner.waitSynced());
    QVERIFY(cleaner.client.publish(QStringLiteral("relayboard/attic/availability"), {}, true));
    QTRY_COMPARE_WITH_TIMEOUT(console.ports, QStringList({"Com3", "bench"}), 20000);
    QCOMPARE(console.currentPort, 1);
}

void TestRemoteBoards::windowListsBoards()
{
    BridgedBoard rig;
    Remote remote(rig.broker.port(), QStringLiteral("window"));
    MainWindow window([](int n) { return QStringLiteral("/nonexistent/%1").arg(n); });
    window.controller().setBroker(&remote.boards, rig.brokerAddress());
    WAIT_READY(remote, rig, QStringLiteral("bench"));
    auto *list = window.findChild<QComboBox *>(QStringLiteral("cboPort"));
    QVERIFY(list);
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 10000);
    QCOMPARE(list->itemText(0), QStringLiteral("bench"));
    const QString description = list->itemData(0, Qt::AccessibleDescriptionRole).toString();
    QVERIFY2(description.contains(rig.brokerAddress()), qPrintable(description));
    QVERIFY(description.contains(QStringLiteral("在线")));
    QVERIFY(description.contains(QStringLiteral("吸合：无")));
    QVERIFY(!list->itemData(0, Qt::ToolTipRole).toString().isEmpty());

    // A long ID is readable whole in the open list.
    const QString longId = QStringLiteral("a-very-long-board-name-for-the-lab-bench-number-7");
    PtyRelayBoard other;
    BridgeProcess second(
        QStringLiteral(RELAY_MQTT),
        {"--device", other.slavePath(), "--broker", rig.brokerAddress(), "--id", longId});
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, 20000);
    QCOMPARE(list->itemText(0), longId);
    const int needed = list->view()->fontMetrics().horizontalAdvance(longId);
    QVERIFY2(list->view()->minimumWidth() > needed,
             qPrintable(QStringLiteral("%1 px for %2 px of text")
                            .arg(list->view()->minimumWidth())
                            .arg(needed)));
    QVERIFY(list->width() < needed); // the field itself is narrower: the list had to grow
}

void TestRemoteBoards::brokerOutageSaidOnce()
{
    TestBroker broker;
    Remote remote(broker.port(), QStringLiteral("console"));
    ConsoleRig console;
    console.controller.setBroker(&remote.boards, QStringLiteral("127.0.0.1:%1").arg(broker.port()));
    QVERIFY(remote.waitSynced());
    QSignalSpy failures(&remote.client, &MqttClient::connectionFailed);
    // Short outages one after another are outages, not a second client with this ID.
    for (int outage = 1; outage <= 3; ++outage) {
        broker.stop();
        // The client tells two reasons: the connection lost, then the attempts refused.
        QTRY_VERIFY_WITH_TIMEOUT(failures.size() >= 2 * outage, 20000);
        QCOMPARE(console.messages.size(), outage);
        const QString text = console.messages.last().text;
        QVERIFY2(text.contains(QStringLiteral("连接已断开（连接已关闭）")), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("connection")), qPrintable(text));
        QVERIFY(broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(remote.client.isConnected(), 60000);
    }
    for (const QList<QVariant> &failure : std::as_const(failures)) {
        const auto f = failure.at(0).value<MqttClient::Failure>();
        QVERIFY2(f.kind != MqttClient::FailureKind::SameClientId,
                 qPrintable(BrokerText::failureWords(f, BrokerText::Language::English)));
    }
}

void TestRemoteBoards::quickBrokerRestartsAreNoTwin()
{
    // A broker restarted again and again while its configuration is tuned, each time back
    // before the client's next attempt: every attempt is accepted and every connection short,
    // as when another client with the same ID takes the session. The broker's uptime tells
    // them apart.
    TestBroker broker;
    Remote remote(broker.port(), QStringLiteral("console"));
    QVERIFY(remote.waitSynced());
    QSignalSpy failures(&remote.client, &MqttClient::connectionFailed);
    QSignalSpy connects(&remote.client, &MqttClient::connected);
    for (int restart = 1; restart <= 4; ++restart) {
        // Long enough a connection for the broker's age (whole seconds) to show the restart
        // after it; far shorter than one that counts as a good one.
        QElapsedTimer up;
        up.start();
        while (up.elapsed() < 4000)
            QTest::qWait(50);
        broker.stop();
        QVERIFY(broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(connects.size() >= restart, 60000);
    }
    QVERIFY(!failures.isEmpty());
    for (const QList<QVariant> &failure : std::as_const(failures)) {
        const auto f = failure.at(0).value<MqttClient::Failure>();
        QVERIFY2(f.kind != MqttClient::FailureKind::SameClientId,
                 qPrintable(BrokerText::failureWords(f, BrokerText::Language::English)));
        QVERIFY(failure.at(1).toInt() < MqttClient::lastRetryMs);
    }
}

QTEST_MAIN(TestRemoteBoards)
#include "tst_remoteboards.moc"
