#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "interlock.h"
#include "linewriter.h"
#include "pulselengths.h"
#include "replyqueue.h"
#include "serialportservice.h"
#include "statequestion.h"

using BoardContract::Answer;
using Route = ReplyQueue::Route;

// The bridge's parts that hold its promises on their own: every reply byte to the read it
// answers, the state question's quiet time and bound, and the pulse lengths kept for PRESS.
class TestBridgeParts : public QObject
{
    Q_OBJECT
private slots:
    void repliesGoToTheirOwnRead_data();
    void repliesGoToTheirOwnRead();
    void aLateReplyGoesToItsOwnRead_data();
    void aLateReplyGoesToItsOwnRead();
    void aReplyTooLateCountsAsLost();
    void aLineThatWentAwayAnswersEveryRead();
    void ownQuestionsUnansweredAreSaidOnce();
    void theQueueIsBounded();
    void stateQuestionWants_data();
    void stateQuestionWants();
    void stateWaitsForTheQuietLine();
    void aBusyLineHoldsTheQuestionBackOnlySoLong();
    void anOpenQuestionIsNotAskedAgain();
    void aPulseEndAsksForTheState();
    void pulseLengthsReadBack_data();
    void pulseLengthsReadBack();
    void pulseLengthsDefaultAfterTheSubscription();
    void interlockRefusals_data();
    void interlockRefusals();
};

namespace {

struct Answered
{
    QString topic;
    Answer answer;
};

// Collects what a queue hands up, in order.
struct QueueWatch
{
    explicit QueueWatch(ReplyQueue &queue)
    {
        QObject::connect(&queue, &ReplyQueue::answerDue, &queue,
                         [this](const Route &route, const Answer &a) {
                             answers.push_back({route.topic, a});
                         });
        QObject::connect(&queue, &ReplyQueue::stateRead, &queue,
                         [this](std::uint8_t reply) { states.push_back(reply); });
    }
    std::vector<Answered> answers;
    std::vector<std::uint8_t> states;
};

Route routeTo(const QString &name)
{
    return {QStringLiteral("relayclient/%1/answer").arg(name), {}, name};
}

constexpr int longMs = 600000; // a read that must not run out during the test

// A state question on an open line, wanted from the moment it was made; no question of the
// bridge's own is open.
struct WantedState
{
    WantedState()
    {
        question.setLineOpen(true);
        sinceWant.start();
        question.want();
    }
    StateQuestion question {[] { return false; }};
    QSignalSpy asked {&question, &StateQuestion::ask};
    QElapsedTimer sinceWant;
};

} // namespace

void TestBridgeParts::repliesGoToTheirOwnRead_data()
{
    // reads: "own", "-" (nobody waits) or a requester's name, in line order; then as many
    // reply bytes as `replies`, 0x01, 0x02, ...; takers: who took each; answered: "name=reply".
    QTest::addColumn<QStringList>("reads");
    QTest::addColumn<int>("replies");
    QTest::addColumn<QString>("takers");
    QTest::addColumn<QStringList>("answered");
    const auto list = [](const char *text) {
        return QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts);
    };
    QTest::newRow("own question before a read") << list("own,A") << 2 << "OR" << list("A=2");
    QTest::newRow("read before the own question") << list("A,own") << 2 << "RO" << list("A=1");
    QTest::newRow("a read nobody waits for keeps its place")
        << list("A,-,B") << 3 << "RRR" << list("A=1,B=3");
    QTest::newRow("a byte nobody asked for") << list("A") << 2 << "RN" << list("A=1");
    QTest::newRow("no read at all") << list("") << 1 << "N" << list("");
}

void TestBridgeParts::repliesGoToTheirOwnRead()
{
    QFETCH(QStringList, reads);
    QFETCH(int, replies);
    QFETCH(QString, takers);
    QFETCH(QStringList, answered);
    ReplyQueue queue;
    QueueWatch watch(queue);
    for (const QString &read : reads) {
        if (read == QLatin1String("own"))
            queue.waitForOwn(longMs);
        else if (read == QLatin1String("-"))
            queue.waitFor({}, longMs);
        else
            queue.waitFor(routeTo(read), longMs);
    }
    QString took;
    for (int i = 1; i <= replies; ++i) {
        switch (queue.replyCame(std::uint8_t(i))) {
        case ReplyQueue::Taker::Nobody:
            took += QLatin1Char('N');
            break;
        case ReplyQueue::Taker::Own:
            took += QLatin1Char('O');
            break;
        case ReplyQueue::Taker::Requester:
            took += QLatin1Char('R');
            break;
        }
    }
    QCOMPARE(took, takers);
    QStringList got;
    for (const Answered &a : watch.answers) {
        QVERIFY(a.answer.written && a.answer.replyAsked && a.answer.reply);
        QCOMPARE(a.answer.failure, BoardContract::Failure::None);
        got << QStringLiteral("%1=%2")
                   .arg(a.topic.section(QLatin1Char('/'), 1, 1))
                   .arg(*a.answer.reply);
    }
    QCOMPARE(got, answered);
    // Every byte a read took is the relays' state, whoever asked.
    QCOMPARE(int(watch.states.size()),
             int(takers.count(QLatin1Char('O')) + takers.count(QLatin1Char('R'))));
    QCOMPARE(queue.size(), 0);
}

void TestBridgeParts::aLateReplyGoesToItsOwnRead_data()
{
    // reads: as above, "0" after a name for a read whose time is up at once; then as many
    // reply bytes as `replies`; answered: "name=reply" or "name=none".
    QTest::addColumn<QStringList>("reads");
    QTest::addColumn<int>("replies");
    QTest::addColumn<QString>("takers");
    QTest::addColumn<QStringList>("answered");
    const auto list = [](const char *text) {
        return QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts);
    };
    QTest::newRow("a requester's read") << list("A0,B") << 2 << "RR" << list("A=none,B=2");
    QTest::newRow("a read nobody waits for") << list("-0,B") << 2 << "RR" << list("B=2");
    QTest::newRow("the bridge's own question") << list("own0,B") << 2 << "OR" << list("B=2");
    QTest::newRow("two before an open read") << list("A0,-0,B") << 3 << "RRR" << list("A=none,B=3");
    QTest::newRow("behind an open read") << list("B,A0") << 2 << "RR" << list("A=none,B=1");
    QTest::newRow("nobody behind it") << list("A0") << 2 << "RN" << list("A=none");
}

void TestBridgeParts::aLateReplyGoesToItsOwnRead()
{
    // The board answers every read in line order, however late: a reply that comes after its
    // read's time is up is that read's, never the next one's.
    QFETCH(QStringList, reads);
    QFETCH(int, replies);
    QFETCH(QString, takers);
    QFETCH(QStringList, answered);
    ReplyQueue queue;
    QueueWatch watch(queue);
    for (QString read : reads) {
        const int within = read.endsWith(QLatin1Char('0')) ? 0 : longMs;
        read.remove(QLatin1Char('0'));
        if (read == QLatin1String("own"))
            queue.waitForOwn(within);
        else if (read == QLatin1String("-"))
            queue.waitFor({}, within);
        else
            queue.waitFor(routeTo(read), within);
    }
    QVERIFY(!queue.ownQuestionOpen());
    QString took;
    for (int i = 1; i <= replies; ++i)
        took += QStringLiteral("NOR").at(int(queue.replyCame(std::uint8_t(i))));
    QCOMPARE(took, takers);
    QStringList got;
    for (const Answered &a : watch.answers) {
        QVERIFY(a.answer.written && a.answer.replyAsked);
        QCOMPARE(a.answer.failure, BoardContract::Failure::None);
        got << QStringLiteral("%1=%2").arg(a.topic.section(QLatin1Char('/'), 1, 1),
                                           a.answer.reply ? QString::number(*a.answer.reply)
                                                          : QStringLiteral("none"));
    }
    QCOMPARE(got, answered);
}

void TestBridgeParts::aReplyTooLateCountsAsLost()
{
    constexpr int lateMs = 100;
    ReplyQueue queue(lateMs);
    QueueWatch watch(queue);
    // Somebody writes another read as soon as one ran out: the queue is not in the middle of
    // its own work then.
    bool again = true;
    connect(&queue, &ReplyQueue::answerDue, this, [&] {
        if (std::exchange(again, false))
            queue.waitFor(routeTo(QStringLiteral("C")), longMs);
    });
    queue.waitFor(routeTo(QStringLiteral("A")), 0);
    queue.waitFor(routeTo(QStringLiteral("B")), longMs);
    QCOMPARE(watch.answers.size(), std::size_t(1));
    QVERIFY(watch.answers[0].answer.written && !watch.answers[0].answer.reply);
    // Past the time for a late reply: A's reply counts as lost (a board that drops one does
    // not shift the replies of the reads after it for longer), and the next byte is C's.
    QTest::qWait(2 * lateMs);
    QCOMPARE(queue.replyCame(0x05), ReplyQueue::Taker::Requester);
    // C was written while A was answered, before B: line order.
    QCOMPARE(watch.answers.back().topic, routeTo(QStringLiteral("C")).topic);
    QCOMPARE(*watch.answers.back().answer.reply, std::uint8_t(0x05));
    QCOMPARE(queue.replyCame(0x06), ReplyQueue::Taker::Requester);
    QCOMPARE(watch.answers.back().topic, routeTo(QStringLiteral("B")).topic);

    // Many reads the board never answered: once their time for a late reply is over, they
    // take no room from the reads that come after them.
    for (int i = 0; i < ReplyQueue::maxWaiting; ++i)
        queue.waitFor({}, 0);
    QVERIFY(queue.isFull());
    QTest::qWait(2 * lateMs);
    queue.waitFor(routeTo(QStringLiteral("D")), longMs);
    QCOMPARE(queue.size(), 1);
    QCOMPARE(queue.replyCame(0x07), ReplyQueue::Taker::Requester);
    QCOMPARE(watch.answers.back().topic, routeTo(QStringLiteral("D")).topic);
    QCOMPARE(queue.replyCame(0x08), ReplyQueue::Taker::Nobody);
}

void TestBridgeParts::aLineThatWentAwayAnswersEveryRead()
{
    ReplyQueue queue;
    QueueWatch watch(queue);
    QSignalSpy unanswered(&queue, &ReplyQueue::ownQuestionsUnanswered);
    queue.waitFor(routeTo(QStringLiteral("A")), longMs);
    queue.waitForOwn(longMs);
    queue.waitFor({}, longMs);
    queue.waitFor(routeTo(QStringLiteral("B")), longMs);
    queue.dropAll(QStringLiteral("Com5 went away"));
    QCOMPARE(watch.answers.size(), std::size_t(2));
    for (const Answered &a : watch.answers) {
        QCOMPARE(a.answer.failure, BoardContract::Failure::Offline);
        QCOMPARE(a.answer.reason, QStringLiteral("Com5 went away"));
        QVERIFY(a.answer.written && !a.answer.reply);
    }
    QCOMPARE(unanswered.count(), 0); // the board is not to blame
    QVERIFY(!queue.ownQuestionOpen());
    QCOMPARE(queue.replyCame(0x01), ReplyQueue::Taker::Nobody);
}

void TestBridgeParts::ownQuestionsUnansweredAreSaidOnce()
{
    ReplyQueue queue;
    QSignalSpy unanswered(&queue, &ReplyQueue::ownQuestionsUnanswered);
    queue.waitForOwn(0);
    queue.waitForOwn(0);
    QCOMPARE(unanswered.count(), 1);
    queue.waitForOwn(longMs);
    QVERIFY(queue.ownQuestionOpen());
    QCOMPARE(queue.replyCame(0x00), ReplyQueue::Taker::Own);
    queue.waitForOwn(0); // answered once in between: said again
    QCOMPARE(unanswered.count(), 2);
}

void TestBridgeParts::theQueueIsBounded()
{
    ReplyQueue queue;
    for (int i = 0; i < ReplyQueue::maxWaiting; ++i) {
        QVERIFY(!queue.isFull());
        queue.waitFor({}, longMs);
    }
    QVERIFY(queue.isFull());
    queue.replyCame(0x01);
    QVERIFY(!queue.isFull());
}

void TestBridgeParts::stateQuestionWants_data()
{
    // steps: o open, c closed, w want; then whether the state is still due.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("wanted");
    QTest::newRow("wanted on an open line") << "ow" << true;
    QTest::newRow("not on a closed one") << "w" << false;
    QTest::newRow("forgotten when the line goes") << "owc" << false;
    QTest::newRow("forgotten for good") << "owco" << false;
    QTest::newRow("wanted again on the new line") << "owcow" << true;
}

void TestBridgeParts::stateQuestionWants()
{
    QFETCH(QString, steps);
    QFETCH(bool, wanted);
    StateQuestion question([] { return false; });
    for (const QChar step : steps) {
        if (step == QLatin1Char('o'))
            question.setLineOpen(true);
        else if (step == QLatin1Char('c'))
            question.setLineOpen(false);
        else
            question.want();
    }
    QCOMPARE(question.isWanted(), wanted);
}

void TestBridgeParts::stateWaitsForTheQuietLine()
{
    WantedState w;
    auto &[question, asked, sinceWant] = w;
    QElapsedTimer sinceLastByte;
    for (int i = 0; i < 100; ++i) {
        question.lineBusy();
        sinceLastByte.start();
    }
    QVERIFY(asked.wait(10000));
    QCOMPARE(asked.count(), 1);
    QVERIFY(!question.isWanted());
    // Asked after a quiet line, or (on a machine so loaded that the bytes above took long)
    // once the bound ran out: never in between.
    QVERIFY2(sinceLastByte.elapsed() >= StateQuestion::quietMs - 1
                 || sinceWant.elapsed() >= StateQuestion::stateWithinMs - 1,
             qPrintable(QStringLiteral("asked %1 ms after a byte").arg(sinceLastByte.elapsed())));
}

void TestBridgeParts::aBusyLineHoldsTheQuestionBackOnlySoLong()
{
    WantedState w;
    auto &[question, asked, sinceWant] = w;
    // A byte on every turn of the event loop: the line is never quiet (unless a turn itself
    // took the quiet time, which the check below allows for).
    QElapsedTimer turn;
    qint64 longestTurn = 0;
    while (asked.isEmpty()) {
        question.lineBusy();
        turn.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        longestTurn = qMax(longestTurn, turn.elapsed());
    }
    QVERIFY2(sinceWant.elapsed() >= StateQuestion::stateWithinMs - 1
                 || longestTurn >= StateQuestion::quietMs - 1,
             qPrintable(QStringLiteral("asked after %1 ms").arg(sinceWant.elapsed())));
    QCOMPARE(asked.count(), 1);
}

void TestBridgeParts::anOpenQuestionIsNotAskedAgain()
{
    bool open = true;
    int looked = 0;
    StateQuestion question([&] {
        ++looked;
        return open;
    });
    QSignalSpy asked(&question, &StateQuestion::ask);
    question.setLineOpen(true);
    question.want();
    QTRY_VERIFY_WITH_TIMEOUT(looked >= 2, 20000); // quiet came twice, the question still open
    QCOMPARE(asked.count(), 0);
    QVERIFY(question.isWanted());
    open = false;
    QVERIFY(asked.wait(10000));
}

void TestBridgeParts::aPulseEndAsksForTheState()
{
    StateQuestion question([] { return false; });
    QSignalSpy asked(&question, &StateQuestion::ask);
    question.setLineOpen(true);
    QElapsedTimer sinceStart;
    sinceStart.start();
    question.pulseStarted(1);
    QVERIFY(asked.wait(20000));
    QVERIFY(sinceStart.elapsed() >= 1000 + StateQuestion::quietMs);
}

void TestBridgeParts::pulseLengthsReadBack_data()
{
    QTest::addColumn<int>("setBefore"); // 0: none set
    QTest::addColumn<QByteArray>("retained");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("known");
    QTest::newRow("kept length") << 0 << QByteArray("7") << 7 << true;
    QTest::newRow("longest") << 0 << QByteArray("255") << 255 << true;
    QTest::newRow("zero") << 0 << QByteArray("0") << 1 << false;
    QTest::newRow("too long") << 0 << QByteArray("256") << 1 << false;
    QTest::newRow("not a number") << 0 << QByteArray("PRESS") << 1 << false;
    QTest::newRow("set since") << 3 << QByteArray("7") << 3 << true;
}

void TestBridgeParts::pulseLengthsReadBack()
{
    QFETCH(int, setBefore);
    QFETCH(QByteArray, retained);
    QFETCH(int, seconds);
    QFETCH(bool, known);
    PulseLengths lengths(false);
    QSignalSpy published(&lengths, &PulseLengths::known);
    if (setBefore)
        lengths.set(2, setBefore);
    lengths.readBack(2, retained);
    QCOMPARE(lengths.seconds(2), seconds);
    QCOMPARE(lengths.isKnown(2), known);
    QCOMPARE(lengths.seconds(1), 1);
    // Read back is the broker's already; only a set length is published.
    QCOMPARE(published.count(), setBefore ? 1 : 0);
}

void TestBridgeParts::pulseLengthsDefaultAfterTheSubscription()
{
    PulseLengths lengths(false);
    QSignalSpy published(&lengths, &PulseLengths::known);
    lengths.readBack(0, "9");
    lengths.set(1, 4);
    QCOMPARE(published.count(), 1);
    lengths.subscribed();
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 3, 20000);
    QList<int> channels;
    for (const QList<QVariant> &args : published)
        channels << args.at(0).toInt();
    QCOMPARE(channels, (QList<int> {1, 2, 3}));
    QCOMPARE(lengths.seconds(0), 9);
    QCOMPARE(lengths.seconds(2), 1);
}

void TestBridgeParts::interlockRefusals_data()
{
    // The groups CH1+CH2 and CH3+CH4, or one of three.
    QTest::addColumn<QList<int>>("groups");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("refusal");
    const QList<int> pairs {0x03, 0x0C};
    const QString both12 = QStringLiteral("interlock: CH1 and CH2 may not be energised together");
    QTest::newRow("energise CH1 and CH2") << pairs << QByteArray("\x13") << both12;
    QTest::newRow("set-state with both") << pairs << QByteArray("\x03") << both12;
    QTest::newRow("energise CH3 and CH4")
        << pairs << QByteArray("\x1C")
        << QStringLiteral("interlock: CH3 and CH4 may not be energised together");
    QTest::newRow("one of each group") << pairs << QByteArray("\x15") << QString();
    QTest::newRow("set-state with one of each") << pairs << QByteArray("\x06") << QString();
    QTest::newRow("release both") << pairs << QByteArray("\x23") << QString();
    QTest::newRow("read") << pairs << QByteArray("\x30") << QString();
    QTest::newRow("timed relay") << pairs << QByteArray("\xC5\xB5") << QString();
    QTest::newRow("no groups") << QList<int>() << QByteArray("\x1F") << QString();
    QTest::newRow("three of a group of three")
        << QList<int> {0x07} << QByteArray("\x17")
        << QStringLiteral("interlock: CH1 and CH2 and CH3 may not be energised together");
    QTest::newRow("one of a group of three, and CH4")
        << QList<int> {0x07} << QByteArray("\x0A") << QString();
}

void TestBridgeParts::interlockRefusals()
{
    QFETCH(QList<int>, groups);
    QFETCH(QByteArray, command);
    QFETCH(QString, refusal);
    SerialPortService serial; // never opened: a refusal writes nothing
    LineWriter line(serial, QStringLiteral("Com5"));
    Interlock::Groups g;
    for (const int group : groups)
        g << std::uint8_t(group);
    Interlock interlock(line, g, 100);
    QCOMPARE(interlock.refusal(command), refusal);
}

QTEST_GUILESS_MAIN(TestBridgeParts)
#include "tst_bridgeparts.moc"
