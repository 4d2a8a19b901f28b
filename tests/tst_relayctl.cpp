/*
 * Runs the relayctl program end to end as a separate process, on the slave side of a
 * pseudo-terminal whose master side the test reads and writes. Most cases go through relayctl(),
 * which returns the exit status, stdout and stderr. They compare those, and the bytes that reached
 * the master through drain(), against exact expectations. The watch cases must keep relayctl
 * running, so they start it with QProcess or with spawn(), which leaves stdout and stderr on pipes
 * the test reads, stalls or closes when it chooses. Socket notifiers on the master play a board
 * that answers the read-state command 0x30; they fire only while the event loop runs, which is why
 * waits go through QTest::qWait. held() and noLockLeft() check that relayctl has taken or released
 * the port.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing environ gives relayctl the test's own.
extern char **environ;

#include "portguard.h"
#include "portholder.h"
#include "ptyboard.h"
#include "ptyrelayboard.h"
#include "relayctlrun.h"
#include "serialportservice.h"

// relayctl as a script runs it: a separate process on the slave of a pseudo-terminal whose
// master the test plays, as raw bytes or as the simulated board.
class TestRelayctl : public QObject
{
    Q_OBJECT
private slots:
    void bytesOnTheWire_data();
    void bytesOnTheWire();
    void optionForms_data();
    void optionForms();
    void readPrintsTheReply();
    void readWithoutReply_data();
    void readWithoutReply();
    void badInputWritesNothing_data();
    void badInputWritesNothing();
    void portHeldByAnotherProgram();
    void otherOpenFailure();
    void watch_data();
    void watch();
    void watchEndsWhileItsReaderStalls_data();
    void watchEndsWhileItsReaderStalls();
    void watchEndsQuietlyWhenItsOutputCloses();
    void readAnswersForItsOwnCommand_data();
    void readAnswersForItsOwnCommand();
    void readStateAsJson_data();
    void readStateAsJson();
    void hostileHolderNames();
    void ports();

private:
    // True only when PortGuard's inspection reports PortInUse; the tests use it both to wait until
    // relayctl has opened the port and to check that it let go.
    static bool held(const QString &path)
    {
        return PortGuard().inspect(path, path).result == OpenResult::PortInUse;
    }
    // relayctl with its standard output and error on pipes the test reads when it chooses
    // (QProcess would read them as soon as anything comes).
    struct Spawned
    {
        // -1 marks a failed pipe or spawn; callers check pid > 0 before using the descriptors.
        pid_t pid = -1;
        int out = -1;
        int err = -1;
    };
    static Spawned spawn(const QStringList &args)
    {
        int out[2], err[2];
        // O_CLOEXEC keeps the original pipe ends out of relayctl: only the dup2 copies on 1 and 2
        // survive exec, so once relayctl exits and the test has closed its write ends, a read on
        // the other end sees end of file.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // The QByteArrays own the bytes argv points into and must outlive posix_spawn; argv[0] is
        // the program path itself.
        QList<QByteArray> words {QByteArray(RELAYCTL)};
        for (const QString &a : args)
            words << a.toLocal8Bit();
        std::vector<char *> argv;
        for (QByteArray &w : words)
            argv.push_back(w.data());
        // execve-style argument lists end with a null pointer.
        argv.push_back(nullptr);
        Spawned s;
        // On failure pid becomes -1, which the callers' pid > 0 check catches.
        if (posix_spawn(&s.pid, RELAYCTL, &actions, nullptr, argv.data(), environ) != 0)
            s.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent closed both write ends above, so relayctl holds the only writers.
        s.out = out[0];
        s.err = err[0];
        return s;
    }
    // The exit status once the process has ended (128 + signal when a signal ended it); -1 when
    // it is still running after `limit`, which only a hang reaches. The event loop runs meanwhile.
    static int waitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        // Polls with WNOHANG every 10 ms instead of blocking, so QTest::qWait keeps the event loop
        // and any socket notifier on the master running. A child ended by SIGTERM (15) yields 128
        // + 15 = 143.
        QDeadlineTimer deadline(limit);
        while (!deadline.hasExpired()) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            QTest::qWait(10);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The SIGKILL and blocking waitpid above reap the hung child before -1 reports it, so no
        // zombie is left.
        return -1;
    }
    static QByteArray readAll(int fd)
    {
        QByteArray all;
        char buf[4096];
        ssize_t n;
        // Blocking reads until read returns 0 at end of file or -1 on error; it returns only once
        // every writer has closed, so callers use it after relayctl has exited.
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            all.append(buf, n);
        return all;
    }
};

// Each row gives the arguments after --device and the exact bytes expected on the master. The low
// four bits carry CH1..CH4 as bits 0..3: CH1 and CH3 give 0x05, and CH2 and 4 give 0x0A under on's
// high half 0x1, so 0x1A.
void TestRelayctl::bytesOnTheWire_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("set CH1 CH3") << QStringList {"set", "CH1", "CH3"} << QByteArray("\x05");
    // The explicit length is needed: a QByteArray built from a C string stops at the zero byte and
    // would be empty.
    QTest::newRow("set none: all off") << QStringList {"set"} << QByteArray("\x00", 1);
    QTest::newRow("on, any case and digits")
        << QStringList {"on", "ch2", "4"} << QByteArray("\x1A");
    QTest::newRow("off CH1") << QStringList {"off", "Ch1"} << QByteArray("\x21");
    // The delay rows pin the exact bytes for a fraction and the edges 16 and 255; some values need
    // two bytes, so drain() must return them all.
    QTest::newRow("delay 45 on CH3")
        << QStringList {"delay", "45", "CH3"} << QByteArray("\xCA\xB6");
    QTest::newRow("delay 2.5 rounds to 2")
        << QStringList {"delay", "2.5", "2"} << QByteArray("\x89");
    QTest::newRow("delay 16: high half only")
        << QStringList {"delay", "16", "1"} << QByteArray("\xC4");
    QTest::newRow("delay 255 on CH4")
        << QStringList {"delay", "255", "ch4"} << QByteArray("\xFF\xBF");
}

void TestRelayctl::bytesOnTheWire()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, bytes);
    // The raw side only collects what relayctl writes; drain() hands it back.
    PtyBoard board;
    // A successful command is silent on both streams.
    const Run r = relayctl(QStringList {"--device", board.slavePath()} + args);
    QCOMPARE(r.status, 0);
    QCOMPARE(r.err, QString());
    QCOMPARE(r.out, QString());
    QCOMPARE(board.drain(), bytes);
    QVERIFY(!held(board.slavePath())); // released on the way out
}

void TestRelayctl::optionForms_data()
{
    // "%1" stands for the board's device path.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("bytes"); // on the wire
    QTest::addColumn<QString>("says"); // in stdout for status 0, in the one stderr line otherwise
    // The expectation for rows that must put nothing on the wire.
    const QByteArray none;
    QTest::newRow("--device=PATH")
        << QStringList {"--device=%1", "set", "CH1"} << 0 << QByteArray("\x01") << "";
    QTest::newRow("option after the command")
        << QStringList {"on", "CH2", "--device", "%1"} << 0 << QByteArray("\x12") << "";
    QTest::newRow("-- ends the options")
        << QStringList {"--device", "%1", "--", "off", "4"} << 0 << QByteArray("\x28") << "";
    // The board never answers here, so read ends with status 5 after 200 ms, having sent only the
    // read-state command 0x30.
    QTest::newRow("--timeout=MS") << QStringList {"--timeout=200", "--device", "%1", "read"} << 5
                                  << QByteArray("\x30") << "no reply within 200 ms";
    QTest::newRow("-h") << QStringList {"-h"} << 0 << none << "Usage: relayctl";
    QTest::newRow("-V") << QStringList {"-V"} << 0 << none << "relayctl ";
    QTest::newRow("--version") << QStringList {"--version"} << 0 << none << "relayctl ";
    // Usage errors exit with 2 before anything is written.
    QTest::newRow("--port=Com17") << QStringList {"--port=Com17", "set"} << 2 << none
                                  << "Com1..Com16";
    QTest::newRow("--port without a value")
        << QStringList {"set", "--port"} << 2 << none << "--port";
    QTest::newRow("two ports, = form")
        << QStringList {"--port=Com5", "--device=%1", "set"} << 2 << none << "one port only";
    QTest::newRow("unknown long option")
        << QStringList {"--bogus", "set"} << 2 << none << "unknown option '--bogus'";
    QTest::newRow("unknown short option")
        << QStringList {"-x", "set"} << 2 << none << "unknown option '-x'";
}

void TestRelayctl::optionForms()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, says);
    PtyBoard board;
    // Puts the board's slave path wherever a row wrote %1, including inside --device=%1.
    for (QString &a : args)
        a.replace(QLatin1String("%1"), board.slavePath());
    const Run r = relayctl(args);
    QCOMPARE(r.status, exitCode);
    if (exitCode == 0) {
        QCOMPARE(r.err, QString());
        QVERIFY2(r.out.contains(says), qPrintable(r.out));
    } else {
        // A failure is exactly one stderr line, prefixed with the program name.
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY2(r.err.startsWith(QStringLiteral("relayctl: ")) && r.err.contains(says),
                 qPrintable(r.err));
    }
    QCOMPARE(board.drain(), bytes);
}

void TestRelayctl::readPrintsTheReply()
{
    qint64 clock = 0;
    // The simulated board keeps relay state across separate relayctl runs; its clock closure
    // returns the captured value, which this test never advances.
    PtyRelayBoard board([&clock] { return clock; });
    // The first run switches CH1 and CH3 on, so the second reads back 0x05.
    QCOMPARE(relayctl({"--device", board.slavePath(), "on", "CH1", "CH3"}).status, 0);
    const Run r = relayctl({"--device", board.slavePath(), "read"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QStringLiteral("0x05\n"));
    QCOMPARE(r.err, QString());
}

void TestRelayctl::readWithoutReply_data()
{
    QTest::addColumn<QByteArray>("answer"); // the board's answer to the read-state command
    QTest::addColumn<QString>("says");
    QTest::newRow("nothing") << QByteArray() << "no reply within 2000 ms; check the board's power";
    // A reply equal to a key report's marker starts a report that never ends: what came is
    // said, not blamed on the wiring.
    QTest::newRow("0x53") << QByteArray("\x53")
                          << "the board sent 0x53 and nothing more within 2000 ms: the start of "
                             "a key report, not a reply";
    QTest::newRow("0x4C and a byte")
        << QByteArray("\x4C\x01") << "the board sent 0x4C 0x01 and nothing more";
}

void TestRelayctl::readWithoutReply()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, says);
    PtyBoard board;
    QByteArray received;
    // Fires whenever relayctl's bytes reach the master; the handler records them and writes the
    // row's answer back after each chunk, or nothing when the answer is empty.
    QSocketNotifier notifier(board.masterFd(), QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, [&] {
        char buf[64];
        const ssize_t n = ::read(board.masterFd(), buf, sizeof buf);
        if (n > 0) {
            received.append(buf, n);
            if (!answer.isEmpty())
                (void)!::write(board.masterFd(), answer.constData(), size_t(answer.size()));
        }
    });
    // The whole --timeout, never less: a coarse timer would end it up to 5 % early.
    QElapsedTimer took;
    took.start();
    const Run r = relayctl({"--device", board.slavePath(), "read", "--timeout", "2000"});
    // Timed around the whole run, process start included, so only a lower bound is checked.
    QVERIFY2(took.elapsed() >= 2000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(r.status, 5);
    QCOMPARE(r.out, QString());
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    // The message names the device path first, then what came or did not.
    QVERIFY2(r.err.contains(board.slavePath() + QStringLiteral(": ") + says), qPrintable(r.err));
    // The read-state command is sent exactly once, with no retry within the timeout.
    QCOMPARE(received, QByteArray("\x30"));
}

void TestRelayctl::badInputWritesNothing_data()
{
    QTest::addColumn<QStringList>("args"); // after --device PATH unless it starts with "-"
    QTest::addColumn<QString>("says");
    QTest::newRow("unknown command") << QStringList {"toggle", "CH1"} << "unknown command";
    // Words from the command line reach the terminal escaped.
    QTest::newRow("unknown command with an escape sequence")
        << QStringList {"\x1b]0;X\a"} << "unknown command '\\x1b]0;X\\x07'";
    QTest::newRow("bad channel with an escape sequence")
        << QStringList {"on", "\x1b[2J"} << "'\\x1b[2J' is no channel";
    // With only --device, the missing command is still a usage error.
    QTest::newRow("no command") << QStringList {} << "no command";
    QTest::newRow("channel 5") << QStringList {"on", "5"} << "'5' is no channel";
    QTest::newRow("channel CH0") << QStringList {"set", "CH0"} << "'CH0' is no channel";
    QTest::newRow("channel word") << QStringList {"off", "all"} << "'all' is no channel";
    QTest::newRow("on without channel") << QStringList {"on"} << "at least one channel";
    QTest::newRow("delay 0") << QStringList {"delay", "0", "CH1"} << "1..255";
    QTest::newRow("delay 256") << QStringList {"delay", "256", "CH1"} << "1..255";
    QTest::newRow("delay 0.4") << QStringList {"delay", "0.4", "CH1"} << "1..255";
    QTest::newRow("delay not a number") << QStringList {"delay", "0x10", "CH1"} << "1..255";
    QTest::newRow("delay without channel") << QStringList {"delay", "30"} << "one channel";
    QTest::newRow("delay bad channel") << QStringList {"delay", "30", "CH9"} << "no channel";
    QTest::newRow("json with set") << QStringList {"set", "--json"} << "--json";
    QTest::newRow("timeout 0") << QStringList {"read", "--timeout", "0"} << "--timeout";
    // One range, here and through the broker (whose bridge waits no longer for a reply).
    QTest::newRow("timeout over a minute")
        << QStringList {"read", "--timeout", "60001"} << "--timeout needs milliseconds, 1..60000";
    QTest::newRow("unknown option") << QStringList {"read", "--fast"} << "unknown option";
    // A leading "-" marks rows that must not get --device, for the --port cases.
    QTest::newRow("port Com17") << QStringList {"-", "--port", "Com17", "set"} << "Com1..Com16";
    QTest::newRow("port Com0") << QStringList {"-", "--port", "Com0", "set"} << "Com1..Com16";
    QTest::newRow("port name") << QStringList {"-", "--port", "ttyUSB0", "set"} << "Com1..Com16";
    QTest::newRow("no port") << QStringList {"-", "set", "CH1"} << "--port ComN or --device";
    // With --device prepended, --port Com5 names a second port.
    QTest::newRow("two ports") << QStringList {"set", "--port", "Com5"} << "one port only";
}

void TestRelayctl::badInputWritesNothing()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    PtyBoard board;
    // Drops the "-" marker; every other row gets --device and the board's path in front.
    if (args.value(0) == QLatin1String("-"))
        args.removeFirst();
    else
        args = QStringList {"--device", board.slavePath()} + args;
    const Run r = relayctl(args);
    QCOMPARE(r.status, 2);
    QCOMPARE(r.out, QString());
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    QVERIFY2(r.err.startsWith(QStringLiteral("relayctl: ")) && r.err.contains(says),
             qPrintable(r.err));
    // Every usage error is caught before a byte reaches the wire.
    QCOMPARE(board.drain(), QByteArray());
}

void TestRelayctl::portHeldByAnotherProgram()
{
    PtyBoard board;
    // Another process takes the port with flock, so relayctl must refuse with status 3 and name
    // that process's PID.
    PortHolder holder(board.slavePath(), PortHolder::How::Flock);
    QVERIFY(holder.ok());
    const Run r = relayctl({"--device", board.slavePath(), "set", "CH1"});
    QCOMPARE(r.status, 3);
    QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    // The line gives the path, the reason and its code in parentheses, then the holder.
    QVERIFY2(r.err.startsWith(QStringLiteral("relayctl: %1: held by another program (8005): ")
                                  .arg(board.slavePath())),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("(PID %1)").arg(holder.pid())), qPrintable(r.err));
    QCOMPARE(board.drain(), QByteArray());
}

void TestRelayctl::otherOpenFailure()
{
    // A path that does not exist is an open failure, status 4, with a hint.
    const Run r = relayctl({"--device", "/nonexistent/ttyUSB0", "set", "CH1"});
    QCOMPARE(r.status, 4);
    QCOMPARE(r.err,
             QStringLiteral("relayctl: /nonexistent/ttyUSB0: no such device (8012): plug "
                            "the adapter in, or check the path\n"));
    // No serial line: a file that is no terminal, the pty multiplexer (opening it makes a new
    // terminal), the terminal relayctl runs in, a folder. Nothing is written anywhere.
    for (const char *path : {"/dev/null", "/dev/ptmx", "/dev/tty", "/tmp"}) {
        // Each of these opens or exists but is no serial line, so status 4 with code 8020.
        const Run notTty = relayctl({"--device", path, "set", "CH1"});
        QCOMPARE(notTty.status, 4);
        QVERIFY2(notTty.err.contains(QStringLiteral("(8020)")), qPrintable(notTty.err));
    }
}

void TestRelayctl::watch_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("text, SIGINT") << false << SIGINT;
    QTest::newRow("json, SIGTERM") << true << SIGTERM;
}

void TestRelayctl::watch()
{
    QFETCH(bool, json);
    QFETCH(int, signalNumber);
    PtyBoard board;
    QProcess p;
    QStringList args {"--device", board.slavePath(), "watch"};
    if (json)
        args << "--json";
    // QProcess here because its reading everything as it arrives suits watch; the signal goes to
    // its process id.
    p.start(QStringLiteral(RELAYCTL), args);
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(held(board.slavePath()), 10000); // open, signals handled

    QString out;
    // Accumulates every read into out and splits it again, so the count covers all lines seen
    // since the start.
    const auto lines = [&] {
        out += QString::fromLocal8Bit(p.readAllStandardOutput());
        return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    // A reply, then a short report split across two reads, then a long one.
    QVERIFY(board.send(QByteArray("\x07\x53\x00", 3)));
    // 0x07 alone is a reply, one line; 0x53 0x00 starts a short report still missing bytes, so no
    // second line yet.
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 1, 10000);
    // 0xFF 0x12 0xED complete the short report (0x00 0xFF 0x12 0xED) and 0x4C with four bytes
    // forms a long one: three lines in all.
    QVERIFY(board.send(QByteArray("\xFF\x12\xED\x4C\x01\x02\x03\x04")));
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), 3, 10000);

    ::kill(pid_t(p.processId()), signalNumber);
    // A handled SIGINT or SIGTERM ends watch normally with code 0, nothing on stderr and the port
    // released.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardError(), QByteArray());
    QVERIFY(!held(board.slavePath()));

    // One more read collects anything written after the last wait.
    const QStringList got = lines();
    const QStringList expected {"reply 0x07", "short 0x00 0xFF 0x12 0xED",
                                "long 0x01 0x02 0x03 0x04"};
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
        if (!json) {
            QCOMPARE(got[i], expected[i]);
            continue;
        }
        // In JSON mode each line is an object whose kind and bytes rebuild the same text, plus a
        // time stamp.
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(got[i].toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(got[i]));
        QStringList bytes;
        for (const QJsonValue &b : o.value("bytes").toArray())
            bytes << b.toString();
        QCOMPARE(o.value("kind").toString() + ' ' + bytes.join(' '), expected[i]);
        // The time must parse as ISO 8601 with milliseconds.
        QVERIFY(QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs).isValid());
        // A moment anywhere: local time with its offset from UTC.
        QVERIFY2(o.value("time").toString().contains(QRegularExpression("[+-]\\d\\d:\\d\\d$")),
                 qPrintable(o.value("time").toString()));
    }
}

void TestRelayctl::watchEndsWhileItsReaderStalls_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestRelayctl::watchEndsWhileItsReaderStalls()
{
    // A paused pager or a stalled consumer: relayctl waits on a full pipe, and must still end
    // when told, with the port released.
    QFETCH(int, signalNumber);
    PtyBoard board;
    const Spawned p = spawn({"--device", board.slavePath(), "watch"});
    QVERIFY(p.pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(held(board.slavePath()), 10000);

    // The pipe's capacity (a Linux fcntl) sets the fill level that counts as stalled.
    const int capacity = ::fcntl(p.out, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    // Forty five-byte short reports, 200 bytes per write.
    const QByteArray reports = QByteArray("\x53\x00\xFF\x12\xED", 5).repeated(40);
    // Reports until relayctl has stopped taking them: its pipe holds half its capacity or more
    // and has not grown while the line to relayctl was full, twenty times in a row.
    int queued = 0;
    int still = 0;
    QDeadlineTimer deadline(std::chrono::seconds(60));
    while (still < 20 && !deadline.hasExpired()) {
        // The master write failing with EAGAIN means the terminal's input queue is full, so
        // relayctl has stopped reading the line.
        const bool lineFull
            = ::write(board.masterFd(), reports.constData(), size_t(reports.size())) < 0
            && errno == EAGAIN;
        QTest::qWait(5);
        int now = 0;
        ::ioctl(p.out, FIONREAD, &now);
        // still counts consecutive rounds without progress, and any change resets it to 0; twenty
        // rounds of at least 5 ms make at least 100 ms.
        still = lineFull && now == queued && now >= capacity / 2 ? still + 1 : 0;
        queued = now;
    }
    // On failure the message shows how much was queued.
    QVERIFY2(still >= 20, qPrintable(QString::number(queued)));

    ::kill(p.pid, signalNumber);
    // Each signal must give status 0; death by the signal would give 128 + n, 129 for SIGHUP, and
    // a hang -1.
    QCOMPARE(waitExit(p.pid), 0);
    QVERIFY(noLockLeft(board.slavePath()));
    // readAll() cannot block here, since relayctl has exited and the parent holds no write end.
    QCOMPARE(readAll(p.err), QByteArray());
    ::close(p.out);
    ::close(p.err);
}

void TestRelayctl::watchEndsQuietlyWhenItsOutputCloses()
{
    // watch | head -n 2
    PtyBoard board;
    const Spawned p = spawn({"--device", board.slavePath(), "watch"});
    QVERIFY(p.pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(held(board.slavePath()), 10000);
    // Two replies make two lines, as head -n 2 would take.
    QVERIFY(board.send(QByteArray("\x07\x08")));
    QByteArray out;
    QDeadlineTimer deadline(std::chrono::seconds(30));
    // Reads without blocking, 5 ms apart, until two lines arrive or 30 s pass.
    while (out.count('\n') < 2 && !deadline.hasExpired()) {
        QTest::qWait(5);
        char buf[256];
        ::fcntl(p.out, F_SETFL, O_NONBLOCK);
        const ssize_t n = ::read(p.out, buf, sizeof buf);
        if (n > 0)
            out.append(buf, n);
    }
    // Closing the read end is what head does after its second line.
    QCOMPARE(out, QByteArray("reply 0x07\nreply 0x08\n"));
    ::close(p.out);

    // A third reply makes relayctl write to a pipe with no reader; it must end with 0 and silence,
    // where SIGPIPE's default action would give 128 + 13 = 141.
    QVERIFY(board.send(QByteArray("\x09")));
    QCOMPARE(waitExit(p.pid), 0);
    QCOMPARE(readAll(p.err), QByteArray());
    ::close(p.err);
    QVERIFY(noLockLeft(board.slavePath()));
}

void TestRelayctl::readAnswersForItsOwnCommand_data()
{
    QTest::addColumn<QByteArray>("waiting"); // on the line before relayctl starts
    QTest::newRow("a reply nobody read") << QByteArray("\x07");
    // 0x53 and 0x4C begin key reports, so these rows leave half a report waiting.
    QTest::newRow("the start of a key report") << QByteArray("\x53\x00", 2);
    QTest::newRow("a reply and a report's start") << QByteArray("\x09\x4C\x01\x02");
}

void TestRelayctl::readAnswersForItsOwnCommand()
{
    QFETCH(QByteArray, waiting);
    PtyBoard board;
    // Sent before relayctl starts, so the stale bytes sit in the slave's input queue.
    QVERIFY(board.send(waiting));
    // The board answers the read-state command with its state, CH1 and CH3 on.
    QByteArray received;
    QSocketNotifier answer(board.masterFd(), QSocketNotifier::Read);
    connect(&answer, &QSocketNotifier::activated, [&] {
        char buf[64];
        const ssize_t n = ::read(board.masterFd(), buf, sizeof buf);
        // Answers only a chunk carrying the read-state command, with CH1 and CH3 on, 0x05.
        if (n > 0 && QByteArray(buf, n).contains('\x30')) {
            received.append(buf, n);
            (void)!::write(board.masterFd(), "\x05", 1);
        }
    });
    const Run r = relayctl({"--device", board.slavePath(), "read"});
    QCOMPARE(r.err, QString());
    // The answer to its own command, not the stale 0x07 or 0x09.
    QCOMPARE(r.out, QStringLiteral("0x05\n"));
    QCOMPARE(r.status, 0);
    QCOMPARE(received, QByteArray("\x30"));
}

void TestRelayctl::readStateAsJson_data()
{
    QTest::addColumn<QByteArray>("state"); // the board's answer
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("json");
    // ch1..ch4 follow bits 0..3 while reply shows the whole byte; 0xFA is 1111 1010, so only bits
    // 1 and 3, CH2 and CH4, are ON.
    QTest::newRow("all released")
        << QByteArray(1, '\x00') << "0x00"
        << R"({"reply":"0x00","ch1":"OFF","ch2":"OFF","ch3":"OFF","ch4":"OFF"})";
    QTest::newRow("CH1 and CH3")
        << QByteArray("\x05") << "0x05"
        << R"({"reply":"0x05","ch1":"ON","ch2":"OFF","ch3":"ON","ch4":"OFF"})";
    QTest::newRow("all energised")
        << QByteArray("\x0F") << "0x0F"
        << R"({"reply":"0x0F","ch1":"ON","ch2":"ON","ch3":"ON","ch4":"ON"})";
    QTest::newRow("high bits carry nothing")
        << QByteArray("\xFA") << "0xFA"
        << R"({"reply":"0xFA","ch1":"OFF","ch2":"ON","ch3":"OFF","ch4":"ON"})";
}

void TestRelayctl::readStateAsJson()
{
    QFETCH(QByteArray, state);
    QFETCH(QString, plain);
    QFETCH(QString, json);
    PtyBoard board;
    QSocketNotifier answer(board.masterFd(), QSocketNotifier::Read);
    // Every chunk read is answered with the row's single state byte.
    connect(&answer, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(board.masterFd(), buf, sizeof buf) > 0)
            (void)!::write(board.masterFd(), state.constData(), 1);
    });
    const Run asJson = relayctl({"--device", board.slavePath(), "read", "--json"});
    QCOMPARE(asJson.err, QString());
    QCOMPARE(asJson.status, 0);
    // Compared as a string, so key order and spacing are fixed as in the rows.
    QCOMPARE(asJson.out, json + u'\n');
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(asJson.out.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Exactly five keys: reply and one per channel.
    QCOMPARE(object.size(), 5);
    // The plain output stays the reply alone.
    const Run asText = relayctl({"--device", board.slavePath(), "read"});
    QCOMPARE(asText.out, plain + u'\n');
    QCOMPARE(asText.status, 0);
}

void TestRelayctl::hostileHolderNames()
{
    // Anyone may name a process, and the lock folder is anyone's: what comes from there reaches
    // neither a terminal nor a JSON reader raw.
    PtyBoard board;
    // The holder's name carries ESC, BEL, tab and a backslash.
    PortHolder holder(board.slavePath(), PortHolder::How::Plain, QByteArray("ev\x1b]0;x\a\t\\"));
    QVERIFY(holder.ok());
    // ESC and BEL shown as \x1b and \x07, tab as \t, the backslash doubled, then the PID.
    const QString shown = QStringLiteral("ev\\x1b]0;x\\x07\\t\\\\ (PID %1)").arg(holder.pid());
    // Rejects any control character below 0x20 except newline, so a raw ESC, BEL or tab fails the
    // check.
    const auto clean = [](const QString &text) {
        for (const QChar c : text) {
            if (c.unicode() < 0x20 && c != QLatin1Char('\n'))
                return false;
        }
        return true;
    };

    const Run refused = relayctl({"--device", board.slavePath(), "set", "CH1"});
    QCOMPARE(refused.status, 3);
    QVERIFY2(refused.err.contains(shown) && clean(refused.err), qPrintable(refused.err));

    // ports with --device reports only that port; in JSON it is a single object, which fromJson
    // would reject if there were more lines.
    const Run text = relayctl({"--device", board.slavePath(), "ports"});
    QCOMPARE(text.status, 0);
    QVERIFY2(text.out.contains(shown) && clean(text.out), qPrintable(text.out));

    const Run json = relayctl({"--device", board.slavePath(), "ports", "--json"});
    QCOMPARE(json.status, 0);
    QJsonParseError error;
    const QJsonObject port = QJsonDocument::fromJson(json.out.toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(json.out));
    QCOMPARE(port.value("state").toString(), QStringLiteral("busy"));
    QCOMPARE(port.value("holder").toString(), shown);
    // None of the three runs writes to the line.
    QCOMPARE(board.drain(), QByteArray());
}

void TestRelayctl::ports()
{
    // Without --device, ports prints Com1..Com16, one JSON object per line.
    const Run r = relayctl({"ports", "--json"});
    QCOMPARE(r.status, 0);
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 16);
    const QStringList states {"free", "busy", "no permission", "missing"};
    for (int n = 1; n <= 16; ++n) {
        const QJsonObject o = QJsonDocument::fromJson(lines[n - 1].toUtf8()).object();
        QCOMPARE(o.value("port").toString(), QStringLiteral("Com%1").arg(n));
        QCOMPARE(o.value("device").toString(), ComPorts::device(n));
        const QString state = o.value("state").toString();
        // The state depends on the machine: one of four words, or an error whose code starts with
        // 80.
        QVERIFY2(states.contains(state) || state.startsWith("error 80"), qPrintable(state));
    }
    const Run text = relayctl({"ports"});
    QCOMPARE(text.status, 0);
    // The text layout pads the port name into a column before the device.
    QVERIFY(text.out.startsWith(QStringLiteral("Com1   /dev/ttyS0")));
}

// Gives a QCoreApplication, whose event loop qWait and the socket notifiers need.
QTEST_GUILESS_MAIN(TestRelayctl)
#include "tst_relayctl.moc"
