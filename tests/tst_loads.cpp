#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include "boardcontract.h"
#include "commandencoder.h"
#include "cover.h"
#include "mqttfixture.h"
#include "relayctlrun.h"
#include "timedboard.h"
#include "writelog.h"

// Loads that need care, through relay-mqtt as it runs: interlocked channels never on
// together, a dead time on the line between one off and another on, and a motor on two
// relays as a cover that stops by itself when the bridge dies. The board is played on a
// pseudo-terminal by a thread that notes every byte and every instant two of a group were on.
class TestLoads : public QObject
{
    Q_OBJECT
private slots:
    void switchOverWaitsTheDeadTime_data();
    void switchOverWaitsTheDeadTime();
    void twoOfAGroupAreRefused_data();
    void twoOfAGroupAreRefused();
    void aStormNeverHasTwoOn();
    void aCoverThroughHomeAssistant();
    void theBoardStopsTheMotorWhenTheBridgeIsKilled();
    void aStopBeforeTheRunWentOutStartsNothing();
    void coverCommandsMeetAWaitingCommand_data();
    void coverCommandsMeetAWaitingCommand();
    void aStopGoesAheadOfWhatWaits();
    void aDroppedReleaseIsReleasedAgain();
    void aRequesterWaitsForTheDeadTime();
    void relayctlEndsWhenTheWaitEnds_data();
    void relayctlEndsWhenTheWaitEnds();
};

namespace {

constexpr std::uint8_t ch1 = 0x01, ch2 = 0x02, ch4 = 0x08;
constexpr int deadTimeMs = 300;

// Where relay-mqtt's writes to the board are noted, each with when it began and ended on its
// own clock; and the file whose existence makes them take nothing.
struct WriteNotes
{
    QTemporaryDir dir;
    QString writeLog() const { return dir.filePath(QStringLiteral("writes")); }
    QString stuck() const { return dir.filePath(QStringLiteral("stuck")); }
};

class Bridge : private WriteNotes, public BridgeProcess
{
public:
    Bridge(const TestBroker &broker, const TimedBoard &board, const QStringList &loads)
        : BridgeProcess(QStringLiteral(RELAY_MQTT),
                        QStringList {QStringLiteral("--device"), board.slavePath(),
                                     QStringLiteral("--broker"),
                                     QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                                     QStringLiteral("--id"), QStringLiteral("bench")}
                            + loads,
                        environment(board.slavePath()))
    { }
    std::vector<LineWrite> writes() const { return readWriteLog(writeLog()); }
    // While stuck, its writes to the board take nothing (as a port whose far end stopped).
    bool setStuck(bool stuck)
    {
        QFile file(WriteNotes::stuck());
        return stuck ? file.open(QIODevice::WriteOnly) : file.remove();
    }

private:
    QProcessEnvironment environment(const QString &device) const
    {
        QProcessEnvironment env
            = writeLogEnvironment(QStringLiteral(FAILING_WRITES), device, writeLog());
        env.insert(QStringLiteral("RELAY_TEST_FAILING_ERRNO"), QStringLiteral("0"));
        env.insert(QStringLiteral("RELAY_TEST_FAILING_WHILE"), stuck());
        return env;
    }
};

using Messages = QList<QPair<QString, QByteArray>>;

QString address(const TestBroker &broker)
{
    return QStringLiteral("127.0.0.1:%1").arg(broker.port());
}

QString topic(const char *leaf)
{
    return QStringLiteral("relayboard/bench/") + QLatin1String(leaf);
}

// The moment (µs) of the last byte after which `channels` were all on, having not been before;
// and of the last one before it after which `off` was off. -1 where there is none.
struct SwitchOver
{
    qint64 offAt = -1;
    qint64 onAt = -1;
};
SwitchOver lastSwitchOver(const std::vector<TimedBoard::Byte> &bytes, std::uint8_t on,
                          std::uint8_t off)
{
    SwitchOver s;
    std::uint8_t before = 0;
    for (const TimedBoard::Byte &b : bytes) {
        if ((b.relaysAfter & on) == on && (before & on) != on)
            s.onAt = b.atUs;
        before = b.relaysAfter;
    }
    before = 0xFF;
    for (const TimedBoard::Byte &b : bytes) {
        if (b.atUs > s.onAt)
            break;
        if (!(b.relaysAfter & off) && (before & off))
            s.offAt = b.atUs;
        before = b.relaysAfter;
    }
    return s;
}

// The moment (µs) of the last byte that switched `channel` on (or off); -1 for none.
qint64 lastChange(const std::vector<TimedBoard::Byte> &bytes, std::uint8_t channel, bool on)
{
    qint64 at = -1;
    std::uint8_t before = 0;
    for (const TimedBoard::Byte &b : bytes) {
        if (bool(b.relaysAfter & channel) == on && bool(before & channel) != on)
            at = b.atUs;
        before = b.relaysAfter;
    }
    return at;
}

// The bytes that are not the bridge's read-state questions.
QByteArray commands(const std::vector<TimedBoard::Byte> &bytes)
{
    QByteArray out;
    for (const TimedBoard::Byte &b : bytes) {
        if (b.byte != 0x30)
            out += char(b.byte);
    }
    return out;
}

// The writer notes a write once its write() returned, a moment after the board may have read
// the bytes: waits until its notes reach the relays the board shows. Checked at the call site.
[[nodiscard]] bool writesNoted(const Bridge &bridge, std::uint8_t relays)
{
    return QTest::qWaitFor(
        [&] {
            const std::vector<LineWrite> writes = bridge.writes();
            return !writes.empty() && writes.back().relaysAfter == relays;
        },
        20000);
}

bool waitOnline(TestSubscriber &sub)
{
    return sub
        .waitFor([](const MqttMessage &m) {
            return m.topic == topic("availability") && m.payload == "online";
        })
        .has_value();
}

} // namespace

void TestLoads::switchOverWaitsTheDeadTime_data()
{
    // How CH1 comes on, and how CH2 is asked for after it: each front end's way.
    QTest::addColumn<QString>("firstTopic");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QString>("secondTopic");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("switches") << topic("ch1/set") << QByteArray("ON") << topic("ch2/set")
                              << QByteArray("ON");
    QTest::newRow("a pulse after a switch")
        << topic("ch1/set") << QByteArray("ON") << topic("ch2/pulse") << QByteArray("5");
    QTest::newRow("plain energise commands")
        << topic("command") << QByteArray("0x11") << topic("command") << QByteArray("0x12");
    QTest::newRow("set-state bytes")
        << topic("command") << QByteArray("0x01") << topic("command") << QByteArray("0x02");
    // CH1's timed relay may end on the board unseen: CH1 is released again first all the same.
    QTest::newRow("after a timed relay")
        << topic("ch1/pulse") << QByteArray("30") << topic("ch2/set") << QByteArray("ON");
}

void TestLoads::switchOverWaitsTheDeadTime()
{
    QFETCH(QString, firstTopic);
    QFETCH(QByteArray, first);
    QFETCH(QString, secondTopic);
    QFETCH(QByteArray, second);
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    QVERIFY(board.isValid());
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--interlock"), QStringLiteral("1,2"),
                   QStringLiteral("--dead-time"), QString::number(deadTimeMs)});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    QVERIFY(mqttPublish(broker.port(), firstTopic, first));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch1, 20000);
    QVERIFY(mqttPublish(broker.port(), secondTopic, second));
    QTRY_VERIFY2_WITH_TIMEOUT(board.relays() == ch2, qPrintable(bridge.log()), 20000);
    // The board is the judge of order: CH1 went off before CH2 came on, never both.
    const SwitchOver s = lastSwitchOver(board.bytes(), ch2, ch1);
    QVERIFY(s.offAt >= 0 && s.onAt > s.offAt);
    QCOMPARE(board.overlaps(), 0);
    // The writer of time: between its own write() calls, never shorter than the dead time.
    QVERIFY(writesNoted(bridge, ch2));
    const qint64 quiet = quietBeforeLastSwitchOver(bridge.writes(), ch2, ch1);
    QVERIFY2(quiet >= qint64(deadTimeMs) * 1000,
             qPrintable(QStringLiteral("CH2 written %1 µs after CH1's release").arg(quiet)));
}

void TestLoads::twoOfAGroupAreRefused_data()
{
    QTest::addColumn<QByteArray>("command"); // plain; empty: relayctl on 1 2 through the broker
    QTest::newRow("energise both") << QByteArray("0x13");
    QTest::newRow("set-state with both") << QByteArray("0x03");
    QTest::newRow("relayctl on 1 2") << QByteArray();
}

void TestLoads::twoOfAGroupAreRefused()
{
    QFETCH(QByteArray, command);
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board, {QStringLiteral("--interlock"), QStringLiteral("1,2")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    const QString reason = QStringLiteral("interlock: CH1 and CH2 may not be energised together");
    if (command.isEmpty()) {
        const Run r = relayctl({QStringLiteral("--broker"),
                                QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                                QStringLiteral("--board"), QStringLiteral("bench"),
                                QStringLiteral("on"), QStringLiteral("1"), QStringLiteral("2")});
        QCOMPARE(r.status, 10);
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
    } else {
        QVERIFY(mqttPublish(broker.port(), topic("command"), command));
    }
    QVERIFY2(bridge.waitForLog(reason), qPrintable(bridge.log()));
    // The marker: a command after it reaches the board, and nothing came before it.
    QVERIFY(mqttPublish(broker.port(), topic("command"), "0x18"));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch4, 20000);
    QCOMPARE(commands(board.bytes()), QByteArray("\x18"));
}

void TestLoads::aStormNeverHasTwoOn()
{
    // Several requesters at once, and plain commands beside them: switches, pulses, requests,
    // set-state bytes, all on the two channels of one group.
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--interlock"), QStringLiteral("1,2"),
                   QStringLiteral("--dead-time"), QStringLiteral("50")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(broker.port());
    const QList<QStringList> requests {{"on", "1"},         {"on", "2"}, {"delay", "3", "1"},
                                       {"off", "1", "2"},   {"on", "2"}, {"on", "1"},
                                       {"delay", "2", "2"}, {"on", "1"}, {"on", "2"},
                                       {"off", "1"},        {"on", "2"}, {"on", "1"}};
    std::vector<std::unique_ptr<QProcess>> runs;
    for (const QStringList &words : requests) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral(RELAYCTL),
                 QStringList {QStringLiteral("--broker"), address, QStringLiteral("--board"),
                              QStringLiteral("bench"), QStringLiteral("--timeout"),
                              QStringLiteral("30000")}
                     + words);
        runs.push_back(std::move(p));
    }
    const QList<QPair<const char *, QByteArray>> plain {
        {"command", "0x01"}, {"ch2/set", "ON"}, {"command", "0x02"}, {"ch1/pulse", "2"},
        {"command", "0x11"}, {"ch1/set", "ON"}, {"command", "0x12"}, {"ch2/pulse", "PRESS"}};
    for (const auto &[leaf, payload] : plain)
        QVERIFY(mqttPublish(broker.port(), topic(leaf), payload));
    for (const auto &p : runs) {
        QVERIFY(p->error() != QProcess::FailedToStart);
        QSignalSpy finished(p.get(), &QProcess::finished);
        if (p->state() != QProcess::NotRunning)
            QVERIFY(finished.wait(60000));
        // Every request answered: written, or taken over before it went out by a release of
        // its channel that came later (a release never waits).
        const QString err = QString::fromLocal8Bit(p->readAllStandardError());
        QVERIFY2(p->exitStatus() == QProcess::NormalExit
                     && (p->exitCode() == 0
                         || (!p->arguments().contains(QLatin1String("off"))
                             && err.contains(QLatin1String("taken over by a release of")))),
                 qPrintable(p->arguments().join(QLatin1Char(' ')) + QLatin1String(": ") + err));
    }
    // The marker: CH4 after everything before it.
    QVERIFY(mqttPublish(broker.port(), topic("ch4/set"), "ON"));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() & ch4, 30000);
    QCOMPARE(board.overlaps(), 0);
    QVERIFY(commands(board.bytes()).size() >= requests.size());
}

void TestLoads::aCoverThroughHomeAssistant()
{
    constexpr int travelSeconds = 4;
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port());
    Bridge bridge(broker, board,
                  {QStringLiteral("--cover"), QStringLiteral("1,2:%1").arg(travelSeconds),
                   QStringLiteral("--dead-time"), QString::number(deadTimeMs)});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    // Home Assistant sees one cover with positions, and no switches for its channels.
    const auto config = sub.waitForTopic(QStringLiteral("homeassistant/cover/bench_cover1/config"));
    QVERIFY(config);
    QVERIFY2(
        config->payload.contains(R"("set_position_topic":"relayboard/bench/cover1/set_position")"),
        config->payload.constData());
    // relayctl names the cover among the boards.
    const Run listed
        = relayctl({QStringLiteral("--broker"), QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                    QStringLiteral("boards")});
    QCOMPARE(listed.status, 0);
    QVERIFY2(listed.out.contains(
                 QStringLiteral("cover up CH1, down CH2, travel %1 s").arg(travelSeconds)),
             qPrintable(listed.out));
    QVERIFY(sub.waitFor([](const MqttMessage &m) {
        return m.topic == QLatin1String("homeassistant/switch/bench_ch1/config")
            && m.payload.isEmpty();
    }));
    const auto state = [&](const char *name, int from) {
        return sub.waitFor(
            [name](const MqttMessage &m) {
                return m.topic == topic("cover1/state") && m.payload == name;
            },
            from, 30000);
    };
    const auto lastPosition = [&]() {
        int p = -1;
        for (const MqttMessage &m : sub.messages()) {
            if (m.topic == topic("cover1/position"))
                p = m.payload.toInt();
        }
        return p;
    };

    // From nowhere known, a full CLOSE: the whole travel, the board's timed relay under it.
    int from = int(sub.messages().size());
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "CLOSE"));
    QVERIFY2(state("closing", from), qPrintable(bridge.log()));
    QVERIFY(state("closed", from));
    QCOMPARE(lastPosition(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(board.relays(), std::uint8_t(0), 10000);
    const QByteArray run = CommandEncoder::timedRelay(1, Cover::boardSeconds(travelSeconds * 1000));
    QVERIFY2(commands(board.bytes()).contains(run), commands(board.bytes()).toHex().constData());

    // OPEN, then STOP on the way: somewhere between the ends, both released.
    from = int(sub.messages().size());
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "OPEN"));
    QVERIFY(state("opening", from));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch1, 10000);
    QTest::qWait(travelSeconds * 1000 / 3);
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "STOP"));
    QVERIFY(state("stopped", from) || lastPosition() == 100); // a very slow machine: arrived
    QTRY_COMPARE_WITH_TIMEOUT(board.relays(), std::uint8_t(0), 10000);
    const int stoppedAt = lastPosition();
    QVERIFY2(stoppedAt > 0 && stoppedAt <= 100, qPrintable(QString::number(stoppedAt)));

    // CLOSE, and OPEN while it closes: the motor stops, waits the dead time, reverses.
    from = int(sub.messages().size());
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "CLOSE"));
    QVERIFY(state("closing", from));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch2, 10000);
    from = int(sub.messages().size());
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "OPEN"));
    QVERIFY(state("opening", from));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch1, 10000);
    const SwitchOver s = lastSwitchOver(board.bytes(), ch1, ch2);
    QVERIFY(s.offAt >= 0 && s.onAt > s.offAt);
    QVERIFY(writesNoted(bridge, ch1));
    const qint64 reversed = quietBeforeLastSwitchOver(bridge.writes(), ch1, ch2);
    QVERIFY2(reversed >= qint64(deadTimeMs) * 1000, qPrintable(QString::number(reversed)));
    QVERIFY(state("open", from));
    QCOMPARE(lastPosition(), 100);

    // From the known end, to the middle: closing for half the travel, then released by the
    // bridge, long before the board's own timer.
    from = int(sub.messages().size());
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set_position"), "50"));
    QVERIFY(state("closing", from));
    QVERIFY(state("stopped", from));
    QCOMPARE(lastPosition(), 50);
    QTRY_COMPARE_WITH_TIMEOUT(board.relays(), std::uint8_t(0), 10000);
    const qint64 closingAt = lastChange(board.bytes(), ch2, true);
    const qint64 releasedAt = lastChange(board.bytes(), ch2, false);
    QVERIFY(closingAt >= 0 && releasedAt > closingAt);
    QVERIFY(writesNoted(bridge, 0));
    const qint64 closed = lastRunOf(bridge.writes(), ch2);
    QVERIFY2(closed >= qint64(travelSeconds) * 1000 * 1000 / 2,
             qPrintable(QString::number(closed)));
    QCOMPARE(board.overlaps(), 0);
}

void TestLoads::theBoardStopsTheMotorWhenTheBridgeIsKilled()
{
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    auto bridge = std::make_unique<Bridge>(
        broker, board, QStringList {QStringLiteral("--cover"), QStringLiteral("1,2:3")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge->log()));
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "OPEN"));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch1, 20000);
    QVERIFY(::kill(bridge->pid(), SIGKILL) == 0);
    QCOMPARE(bridge->waitExit(), -2); // killed, with no last word
    // Nobody sends a release any more: the board's own timer lets the motor go, and the last
    // command on the line was the run's timed relay.
    QTRY_COMPARE_WITH_TIMEOUT(board.relays(), std::uint8_t(0), 30000);
    const QByteArray run = CommandEncoder::timedRelay(0, Cover::boardSeconds(3000));
    QCOMPARE(commands(board.bytes()).right(run.size()), run);
}

void TestLoads::aStopBeforeTheRunWentOutStartsNothing()
{
    // OPEN, from a start where DOWN is not known to be off: DOWN is released, and the run waits
    // the dead time. A STOP meanwhile takes over: the motor does not start for a moment.
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--cover"), QStringLiteral("1,2"), QStringLiteral("--dead-time"),
                   QStringLiteral("10000")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "OPEN"));
    QTRY_VERIFY_WITH_TIMEOUT(commands(board.bytes()).contains('\x22'), 20000); // DOWN released
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "STOP"));
    QTRY_VERIFY_WITH_TIMEOUT(commands(board.bytes()).contains('\x23'), 20000); // both released
    // The marker, after both: CH4 on.
    QVERIFY(mqttPublish(broker.port(), topic("command"), "0x18"));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch4, 20000);
    for (const TimedBoard::Byte &b : board.bytes())
        QVERIFY2(!(b.relaysAfter & ch1), qPrintable(commands(board.bytes()).toHex(' ')));
}

void TestLoads::coverCommandsMeetAWaitingCommand_data()
{
    // Two covers; commands published back to back while one of them waits for its dead time.
    // The bridge lives on and answers after each.
    QTest::addColumn<Messages>("messages");
    using M = Messages;
    QTest::newRow("OPEN on both covers")
        << M {{topic("cover1/set"), "OPEN"}, {topic("cover2/set"), "OPEN"}};
    QTest::newRow("STOP of the other cover while a switch-over waits")
        << M {{topic("command"), "0x12"}, {topic("cover2/set"), "STOP"}};
    QTest::newRow("OPEN of the other cover while a cover reverses")
        << M {{topic("cover1/set"), "CLOSE"},
              {topic("cover1/set"), "OPEN"},
              {topic("cover2/set"), "OPEN"}};
    QTest::newRow("a position while the other cover's run waits")
        << M {{topic("cover2/set"), "CLOSE"},
              {topic("cover1/set"), "OPEN"},
              {topic("cover2/set_position"), "50"},
              {topic("cover1/set"), "STOP"}};
    QTest::newRow("a plain release while a run waits") << M {
        {topic("cover1/set"), "OPEN"}, {topic("ch4/set"), "OFF"}, {topic("cover2/set"), "CLOSE"}};
}

void TestLoads::coverCommandsMeetAWaitingCommand()
{
    QFETCH(Messages, messages);
    TestBroker broker;
    TimedBoard board({ch1 | ch2, 0x0C});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--cover"), QStringLiteral("1,2:10"), QStringLiteral("--cover"),
                   QStringLiteral("3,4:10")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    for (const auto &[t, payload] : messages)
        QVERIFY(mqttPublish(broker.port(), t, payload));
    // Alive, and answering in its turn after all of them.
    const Run read
        = relayctl({QStringLiteral("--broker"), address(broker), QStringLiteral("--board"),
                    QStringLiteral("bench"), QStringLiteral("--timeout"), QStringLiteral("20000"),
                    QStringLiteral("read")});
    QVERIFY2(read.status == 0, qPrintable(read.err + bridge.log()));
    QVERIFY2(!bridge.log().contains(QLatin1String("terminate")), qPrintable(bridge.log()));
    QCOMPARE(board.overlaps(), 0);
}

void TestLoads::aStopGoesAheadOfWhatWaits()
{
    // A cover runs; another group's command waits for a long dead time; STOP goes to the line
    // at once, ahead of it, and so does the run's own end.
    constexpr int longDeadTimeMs = 3000;
    TestBroker broker;
    TimedBoard board({ch1 | ch2, 0x0C});
    TestSubscriber sub(broker.port());
    Bridge bridge(broker, board,
                  {QStringLiteral("--cover"), QStringLiteral("1,2"), QStringLiteral("--interlock"),
                   QStringLiteral("3,4"), QStringLiteral("--dead-time"),
                   QString::number(longDeadTimeMs)});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "OPEN"));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() & ch1, 30000); // running up
    QVERIFY(mqttPublish(broker.port(), topic("ch3/set"), "ON")); // CH4 released, then waits
    QTRY_VERIFY_WITH_TIMEOUT(commands(board.bytes()).contains('\x28'), 20000);
    QVERIFY(mqttPublish(broker.port(), topic("cover1/set"), "STOP"));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() & 0x04, 30000); // CH3 on in the end
    const QByteArray line = commands(board.bytes());
    const qsizetype stop = line.indexOf('\x23');
    QVERIFY2(stop >= 0 && stop < line.indexOf('\x14'), line.toHex(' ').constData());
    QCOMPARE(board.overlaps(), 0);
}

void TestLoads::aDroppedReleaseIsReleasedAgain()
{
    // CH1 on; its release meets a port that takes nothing and is dropped. CH1 is then not known
    // to be off: before CH2 comes on it is released again. The requester of the release hears
    // that it was not written, in the words of a local port's failure.
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--interlock"), QStringLiteral("1,2"),
                   QStringLiteral("--dead-time"), QString::number(deadTimeMs)});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    const QStringList board1 {QStringLiteral("--broker"),  address(broker),
                              QStringLiteral("--board"),   QStringLiteral("bench"),
                              QStringLiteral("--timeout"), QStringLiteral("20000")};
    QCOMPARE(relayctl(board1 + QStringList {QStringLiteral("on"), QStringLiteral("1")}).status, 0);
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch1, 20000);
    QVERIFY(bridge.setStuck(true));
    const Run off = relayctl(board1 + QStringList {QStringLiteral("off"), QStringLiteral("1")});
    QVERIFY(bridge.setStuck(false));
    QVERIFY2(off.status != 0, qPrintable(off.err));
    QVERIFY2(off.err.contains(QLatin1String("the port took none of its bytes for 1 s")),
             qPrintable(off.err));
    QCOMPARE(board.relays(), ch1); // the release never reached the board
    QCOMPARE(relayctl(board1 + QStringList {QStringLiteral("on"), QStringLiteral("2")}).status, 0);
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch2, 20000);
    QCOMPARE(board.overlaps(), 0);
    QVERIFY2(commands(board.bytes()).endsWith("\x21\x12"),
             commands(board.bytes()).toHex(' ').constData());
}

void TestLoads::aRequesterWaitsForTheDeadTime()
{
    // A dead time longer than relayctl's default wait: the bridge announced it, and relayctl
    // waits for it too.
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--interlock"), QStringLiteral("1,2"),
                   QStringLiteral("--dead-time"), QStringLiteral("2500")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    const Run on = relayctl({QStringLiteral("--broker"), address(broker), QStringLiteral("--board"),
                             QStringLiteral("bench"), QStringLiteral("on"), QStringLiteral("2")});
    QVERIFY2(on.status == 0, qPrintable(on.err + bridge.log()));
    QTRY_VERIFY_WITH_TIMEOUT(board.relays() == ch2, 20000);
    QCOMPARE(board.overlaps(), 0);
}

void TestLoads::relayctlEndsWhenTheWaitEnds_data()
{
    // relayctl waits for its command's answer while the bridge waits a long dead time; then
    // the bridge dies, is ended, or the broker goes away. relayctl ends at once, saying what is
    // known: an ended bridge says it did not write the command; otherwise it may still be
    // carried out, or not. A broker going down hands over the bridge's last will (offline) or
    // closes first, as it goes: either is said.
    QTest::addColumn<QString>("what");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QString>("said");
    const QString may = QStringLiteral("may");
    QTest::newRow("the bridge is killed") << "SIGKILL" << QList<int> {8} << may;
    QTest::newRow("the bridge is ended")
        << "SIGTERM" << QList<int> {4}
        << "the bridge did not write the command: relay-mqtt is ending; the command was not "
           "written";
    QTest::newRow("the broker stops") << "broker" << QList<int> {7, 8} << may;
}

void TestLoads::relayctlEndsWhenTheWaitEnds()
{
    QFETCH(QString, what);
    QFETCH(QList<int>, statuses);
    QFETCH(QString, said);
    TestBroker broker;
    TimedBoard board({ch1 | ch2});
    TestSubscriber sub(broker.port(), topic("availability"));
    Bridge bridge(broker, board,
                  {QStringLiteral("--interlock"), QStringLiteral("1,2"),
                   QStringLiteral("--dead-time"), QStringLiteral("10000")});
    QVERIFY2(waitOnline(sub), qPrintable(bridge.log()));
    QProcess on;
    on.start(QStringLiteral(RELAYCTL),
             {QStringLiteral("--broker"), address(broker), QStringLiteral("--board"),
              QStringLiteral("bench"), QStringLiteral("--timeout"), QStringLiteral("20000"),
              QStringLiteral("on"), QStringLiteral("2")});
    QVERIFY(on.waitForStarted());
    // CH1 released first; CH2 waits for the dead time.
    QTRY_VERIFY_WITH_TIMEOUT(commands(board.bytes()).contains('\x21'), 20000);
    if (what == QLatin1String("broker"))
        broker.stop();
    else
        QVERIFY(::kill(bridge.pid(), what == QLatin1String("SIGKILL") ? SIGKILL : SIGTERM) == 0);
    QSignalSpy finished(&on, &QProcess::finished);
    // It never waits its whole timeout and the dead time for an answer that cannot come
    // (before, it never ended at all).
    if (on.state() != QProcess::NotRunning)
        QVERIFY(finished.wait(60000));
    const QString err = QString::fromLocal8Bit(on.readAllStandardError());
    QCOMPARE(on.exitStatus(), QProcess::NormalExit);
    QVERIFY2(statuses.contains(on.exitCode()), qPrintable(QString::number(on.exitCode()) + err));
    if (said == QLatin1String("may"))
        QVERIFY2(err.contains(QLatin1String("may still carry it out"))
                     || err.contains(QLatin1String("may or may not carry the command out")),
                 qPrintable(err));
    else
        QVERIFY2(err.contains(said), qPrintable(err));
    if (what == QLatin1String("SIGTERM")) // and the bridge said it too
        QTRY_VERIFY2_WITH_TIMEOUT(bridge.log().contains(QLatin1String(
                                      "waiting for their turn on the line were not written")),
                                  qPrintable(bridge.log()), 20000);
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
}

QTEST_MAIN(TestLoads)
#include "tst_loads.moc"
