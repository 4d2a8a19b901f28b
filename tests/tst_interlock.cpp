#include <QSignalSpy>
#include <QTest>

#include <map>
#include <memory>
#include <vector>

#include "commandencoder.h"
#include "cover.h"
#include "failingwrites.h"
#include "interlock.h"
#include "linewriter.h"
#include "ptyboard.h"
#include "serialportservice.h"

using BoardContract::Failure;

// The interlock and the cover in process, writing to a real serial service on a
// pseudo-terminal whose far side the test reads: what waits for a dead time and what takes it
// over, releases that never wait, a release counted as off only once the system took it, and
// the bound of a motor's run.
class TestInterlock : public QObject
{
    Q_OBJECT
private slots:
    void aTakeOverKeepsTheQueue_data();
    void aTakeOverKeepsTheQueue();
    void aReleaseIsOffOnlyOnceTheLineTookIt_data();
    void aReleaseIsOffOnlyOnceTheLineTookIt();
    void aCommandPartlyWrittenSaysSo();
    void aRenewedRunKeepsTheMotorsBound_data();
    void aRenewedRunKeepsTheMotorsBound();
    void aShortPauseIsNoPause_data();
    void aShortPauseIsNoPause();
};

namespace {

constexpr int port = 5;
const Interlock::Groups pairs {0x03, 0x0C}; // CH1+CH2, CH3+CH4

// The line to the board: the serial service on a pseudo-terminal, the line's writer and an
// interlock in front of it.
struct Line
{
    explicit Line(int deadTimeMs)
        : serial([this](int n) { return n == port ? board.slavePath() : QString(); })
        , interlock(writer, pairs, deadTimeMs)
    { }
    bool open() { return board.isValid() && serial.openPort(port) == OpenResult::Ok; }
    // Submits a command under a name; its answer is kept under that name.
    void submit(const QString &name, const QByteArray &bytes)
    {
        interlock.submit(bytes, [this, name](const LineWriter::Result &r) {
            QVERIFY2(!answers.count(name), qPrintable(name + QLatin1String(" answered twice")));
            answers[name] = r;
        });
    }
    // What the board receives until `count` bytes have come.
    QByteArray receive(int count) { return board.receive(count, std::chrono::seconds(30)); }

    PtyBoard board;
    SerialPortService serial;
    LineWriter writer {serial, QStringLiteral("Com5")};
    Interlock interlock;
    std::map<QString, LineWriter::Result> answers;
};

const QByteArray marker("\x30"); // a read: it waits its turn behind everything before it

// A cover on CH1 (up) and CH2 (down) whose commands are all written at once, each kept with
// the seconds of its timed relay; `writtenAt`: when the first was written, on `clock`.
struct RecordingCover
{
    struct Sent
    {
        QByteArray bytes;
        int seconds;
    };
    explicit RecordingCover(int travelSeconds)
        : cover(
            {0, 1, travelSeconds},
            [this](const QByteArray &bytes, int seconds, std::function<void(bool)> written) {
                sent.push_back({bytes, seconds});
                written(true);
                if (writtenAt < 0) // no later than the cover took it as running
                    writtenAt = clock.elapsed();
            },
            [] {})
    { }
    std::vector<Sent> sent;
    QElapsedTimer clock;
    qint64 writtenAt = -1;
    Cover cover;
};

} // namespace

void TestInterlock::aTakeOverKeepsTheQueue_data()
{
    // A command waits for its dead time (CH1 is not known to be off: released first), and
    // something takes over meanwhile: a cover's STOP or new run, a release, the line. The queue
    // holds, and a command after it goes out in its turn.
    QTest::addColumn<QByteArray>("waiting");
    QTest::addColumn<QString>("takeOver");
    QTest::addColumn<bool>("dropped"); // the waiting command is not written
    QTest::addColumn<QByteArray>("afterIt"); // on the line after CH1's release, marker excluded
    const QList<std::pair<const char *, QByteArray>> kinds {
        {"energise CH2", QByteArray("\x12")},
        {"a run of CH2", CommandEncoder::timedRelay(1, 12)},
        {"set-state CH2", QByteArray("\x02")},
    };
    const QList<std::pair<const char *, bool>> takeOvers {
        {"its cover's STOP or new run", true}, {"another cover's STOP or new run", false},
        {"a release of its channel", true},    {"a release of its group", true},
        {"a release of another group", false}, {"the line changed", true},
    };
    for (const auto &[kind, bytes] : kinds) {
        for (const auto &[takeOver, dropped] : takeOvers) {
            const QString how = QLatin1String(takeOver);
            QByteArray after;
            if (how == QLatin1String("a release of its channel"))
                after = "\x22";
            else if (how == QLatin1String("a release of its group"))
                after = "\x23";
            else if (how == QLatin1String("a release of another group"))
                after = "\x24";
            if (!dropped)
                after += bytes;
            QTest::addRow("%s, %s", kind, takeOver) << bytes << how << dropped << after;
        }
    }
}

void TestInterlock::aTakeOverKeepsTheQueue()
{
    QFETCH(QByteArray, waiting);
    QFETCH(QString, takeOver);
    QFETCH(bool, dropped);
    QFETCH(QByteArray, afterIt);
    Line line(50);
    QVERIFY(line.open());
    line.submit(QStringLiteral("waiting"), waiting);
    QVERIFY(!line.answers.count(QStringLiteral("waiting"))); // its dead time runs
    const LineWriter::Result why {Failure::Refused, QStringLiteral("taken over")};
    if (takeOver == QLatin1String("its cover's STOP or new run"))
        line.interlock.dropWaiting(0x03, why);
    else if (takeOver == QLatin1String("another cover's STOP or new run"))
        line.interlock.dropWaiting(0x0C, why);
    else if (takeOver == QLatin1String("the line changed"))
        line.interlock.lineChanged({Failure::Offline, QStringLiteral("gone")});
    else
        line.submit(QStringLiteral("release"), afterIt.left(1));
    line.submit(QStringLiteral("marker"), marker);

    const QByteArray expected = QByteArray("\x21") + afterIt + marker;
    QCOMPARE(line.receive(int(expected.size())).toHex(' '), expected.toHex(' '));
    QTRY_VERIFY(line.answers.count(QStringLiteral("marker")));
    QCOMPARE(line.answers[QStringLiteral("marker")].failure, Failure::None);
    QVERIFY(line.answers.count(QStringLiteral("waiting")));
    QCOMPARE(line.answers[QStringLiteral("waiting")].failure == Failure::None, !dropped);
    if (line.answers.count(QStringLiteral("release")))
        QCOMPARE(line.answers[QStringLiteral("release")].failure, Failure::None);
    QCOMPARE(line.interlock.waiting(), 0);
    QCOMPARE(line.board.drain(), QByteArray());
}

void TestInterlock::aReleaseIsOffOnlyOnceTheLineTookIt_data()
{
    // CH1's release meets a port that takes nothing; CH2 is asked for meanwhile or after.
    QTest::addColumn<bool>("dropped"); // the port stays stuck until it drops the release
    QTest::newRow("the release goes out late") << false;
    QTest::newRow("the release is dropped") << true;
}

void TestInterlock::aReleaseIsOffOnlyOnceTheLineTookIt()
{
    QFETCH(bool, dropped);
    constexpr int deadTimeMs = 200;
    Line line(deadTimeMs);
    QVERIFY(line.open());
    FailingWrites::watch(line.board.slavePath());
    FailingWrites::arm(line.board.slavePath(), 0); // writes take nothing
    line.submit(QStringLiteral("off 1"), "\x21");
    QVERIFY(!line.answers.count(QStringLiteral("off 1"))); // waiting for the line
    if (dropped) {
        // The port takes nothing for its stall time: the release is dropped, and said so.
        QTRY_VERIFY_WITH_TIMEOUT(line.answers.count(QStringLiteral("off 1")), 30000);
        QCOMPARE(line.answers[QStringLiteral("off 1")].failure, Failure::LineFailed);
        FailingWrites::disarm();
    }
    line.submit(QStringLiteral("on 2"), "\x12");
    if (!dropped) {
        // At least two dead times with the release not taken yet: CH2 is not written meanwhile.
        QTest::qWait(deadTimeMs * 2);
        QCOMPARE(line.board.drain(), QByteArray());
        QVERIFY(!line.answers.count(QStringLiteral("on 2")));
        FailingWrites::disarm();
    }
    QCOMPARE(line.receive(2).toHex(' '), QByteArray("\x21\x12").toHex(' '));
    QTRY_VERIFY(line.answers.count(QStringLiteral("on 2")));
    QCOMPARE(line.answers[QStringLiteral("on 2")].failure, Failure::None);
    // (Where the machine was too busy to write the release before the port's stall time ran
    // out, it was dropped as in the other row: the line is the same.)
    // Between the writer's own calls: CH2 came at least the dead time after CH1's release.
    const std::vector<FailingWrites::Write> writes = FailingWrites::writes();
    FailingWrites::watch({});
    QCOMPARE(writes.size(), std::size_t(2));
    QCOMPARE(writes[0].bytes, QByteArray("\x21"));
    QCOMPARE(writes[1].bytes, QByteArray("\x12"));
    QVERIFY2(writes[1].beginUs - writes[0].endUs >= qint64(deadTimeMs) * 1000,
             qPrintable(QString::number(writes[1].beginUs - writes[0].endUs)));
}

void TestInterlock::aCommandPartlyWrittenSaysSo()
{
    // A run of CH3 (two bytes; CH4, its pair, released first); the far end stops reading
    // after the run's first byte: the rest is dropped once the port took nothing for its stall
    // time. The answer is not "written", and says that the first byte went out.
    Line line(0);
    QVERIFY(line.open());
    FailingWrites::armAfter(line.board.slavePath(), 2, 0);
    const QByteArray run = CommandEncoder::timedRelay(2, 20); // 16 s, then 4 s
    QCOMPARE(run.size(), 2);
    line.submit(QStringLiteral("run"), run);
    QCOMPARE(line.receive(2).toHex(' '), (QByteArray("\x28") + run.left(1)).toHex(' '));
    QTRY_VERIFY_WITH_TIMEOUT(line.answers.count(QStringLiteral("run")), 30000);
    FailingWrites::disarm();
    const LineWriter::Result &r = line.answers[QStringLiteral("run")];
    QCOMPARE(r.failure, Failure::LineFailed);
    QVERIFY(r.partly);
    QVERIFY2(r.reason.endsWith(QLatin1String("only the first 1 of its 2 bytes went out")),
             qPrintable(r.reason));
    // A command dropped whole says nothing of the kind.
    FailingWrites::arm(line.board.slavePath(), 0);
    line.submit(QStringLiteral("whole"), run);
    QTRY_VERIFY_WITH_TIMEOUT(line.answers.count(QStringLiteral("whole")), 30000);
    FailingWrites::disarm();
    QVERIFY(!line.answers[QStringLiteral("whole")].partly);
    QCOMPARE(line.answers[QStringLiteral("whole")].failure, Failure::LineFailed);
}

void TestInterlock::aRenewedRunKeepsTheMotorsBound_data()
{
    // A cover of 60 s travel runs up; the same way is asked for again after a while. The motor
    // goes on without a pause, and never longer than the board's timer of a whole travel.
    QTest::addColumn<QString>("first"); // OPEN, CLOSE, or a position
    QTest::addColumn<QString>("then");
    QTest::addColumn<std::optional<int>>("knownAt"); // the position read back before; none
    QTest::newRow("OPEN while opening from closed") << "OPEN"
                                                    << "OPEN" << std::optional<int>(0);
    QTest::newRow("OPEN while opening from nowhere known") << "OPEN"
                                                           << "OPEN" << std::optional<int>();
    QTest::newRow("CLOSE while closing from open") << "CLOSE"
                                                   << "CLOSE" << std::optional<int>(100);
    QTest::newRow("OPEN while opening to a position") << "70"
                                                      << "OPEN" << std::optional<int>(10);
    QTest::newRow("a position further on while opening") << "OPEN"
                                                         << "90" << std::optional<int>(0);
}

void TestInterlock::aRenewedRunKeepsTheMotorsBound()
{
    QFETCH(QString, first);
    QFETCH(QString, then);
    QFETCH(std::optional<int>, knownAt);
    constexpr int travelSeconds = 60;
    RecordingCover rig(travelSeconds);
    auto &[sent, clock, writtenAt, cover] = rig;
    if (knownAt)
        cover.readBack(*knownAt);
    const auto ask = [&cover](const QString &what) {
        if (what == QLatin1String("OPEN"))
            cover.open();
        else if (what == QLatin1String("CLOSE"))
            cover.close();
        else
            QVERIFY(cover.setPosition(what.toInt()));
    };
    clock.start();
    ask(first);
    QCOMPARE(sent.size(), std::size_t(1));
    const int channel = std::uint8_t(sent[0].bytes[0]) & 0x03; // a timed relay's channel
    QTest::qWait(1500); // a lower bound: at least this long
    const qint64 ran = clock.elapsed() - writtenAt; // the motor ran at least this long
    QVERIFY(cover.state() == Cover::State::Opening || cover.state() == Cover::State::Closing);
    ask(then);
    QCOMPARE(sent.size(), std::size_t(2)); // no release between: no pause
    QCOMPARE(std::uint8_t(sent[1].bytes[0]) & 0x03, channel);
    QVERIFY2(ran + qint64(sent[1].seconds) * 1000 <= cover.boundMs(),
             qPrintable(QStringLiteral("ran %1 ms, then a timed relay of %2 s; bound %3 ms")
                            .arg(ran)
                            .arg(sent[1].seconds)
                            .arg(cover.boundMs())));
    QCOMPARE(cover.boundMs(), qint64(Cover::boardSeconds(travelSeconds * 1000)) * 1000);
}

void TestInterlock::aShortPauseIsNoPause_data()
{
    // A cover of 2 s travel opens from closed; the same way is asked for again after a pause
    // shorter than one that counts (none at all, or a STOP and OPEN), or after one that does.
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("runsAgain");
    QTest::newRow("OPEN right at the run's end") << "at the end" << false;
    QTest::newRow("STOP, then OPEN at once") << "after a stop" << true;
    QTest::newRow("OPEN after a pause") << "after a pause" << true;
}

void TestInterlock::aShortPauseIsNoPause()
{
    QFETCH(QString, when);
    QFETCH(bool, runsAgain);
    RecordingCover rig(2);
    auto &[sent, clock, writtenAt, cover] = rig;
    cover.readBack(0);
    clock.start();
    cover.open();
    QCOMPARE(sent.size(), std::size_t(1));
    const int channel = std::uint8_t(sent[0].bytes[0]) & 0x03; // a timed relay's channel
    qint64 ran = 0;
    if (when == QLatin1String("after a stop")) {
        QTest::qWait(1000); // a lower bound: at least this long
        ran = clock.elapsed() - writtenAt;
        cover.stop();
        cover.open();
    } else {
        // Asked again the moment the bridge released the run at its end (as a retained OPEN
        // or an impatient user would), or at least a pause later.
        bool again = when == QLatin1String("at the end");
        connect(&cover, &Cover::changed, this, [&] {
            if (cover.state() == Cover::State::Open && std::exchange(again, false))
                cover.open();
        });
        QTRY_COMPARE_WITH_TIMEOUT(cover.state(), Cover::State::Open, 20000);
        ran = clock.elapsed() - writtenAt;
        if (when == QLatin1String("after a pause")) {
            QTest::qWait(int(cover.pauseMs()));
            cover.open();
        }
    }
    // The release of the first run, then a second run or nothing.
    QVERIFY(sent.size() >= 2);
    QCOMPARE(sent[1].bytes.size(), 1);
    QCOMPARE(std::uint8_t(sent[1].bytes[0]) & 0xF0, 0x20); // a release
    QCOMPARE(sent.size(), std::size_t(runsAgain ? 3 : 2));
    if (!runsAgain) {
        QCOMPARE(cover.state(), Cover::State::Open);
        return;
    }
    QCOMPARE(std::uint8_t(sent[2].bytes[0]) & 0x03, channel); // the same way
    if (when == QLatin1String("after a pause")) {
        QCOMPARE(sent[2].seconds, Cover::boardSeconds(2000)); // a whole run, from rest
        return;
    }
    QVERIFY2(ran + qint64(sent[2].seconds) * 1000 <= cover.boundMs(),
             qPrintable(QStringLiteral("ran %1 ms, then a timed relay of %2 s; bound %3 ms")
                            .arg(ran)
                            .arg(sent[2].seconds)
                            .arg(cover.boundMs())));
}

QTEST_GUILESS_MAIN(TestInterlock)
#include "tst_interlock.moc"
