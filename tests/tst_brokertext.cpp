#include <QRegularExpression>
#include <QTest>

#include <cerrno>

#include "brokertext.h"

using namespace BrokerText;
using FailureKind = MqttClient::FailureKind;

Q_DECLARE_METATYPE(BrokerText::Kind)

// The words for what the broker and the boards behind it do wrong. The console's messages
// are Chinese through and through: no English reason of the library's or the broker's in the
// middle of them.
class TestBrokerText : public QObject
{
    Q_OBJECT
private slots:
    void everyKindIsWorded();
    void chineseStaysChinese_data();
    void chineseStaysChinese();
    void reasons_data();
    void reasons();
    void valuesAreFilledInOnce();
};

namespace {

constexpr Kind lastKind = Kind::Interrupted;

// What a Chinese text may spell in Latin letters: names of programs, options, topics and
// protocols, and the values filled in.
bool onlyChineseWords(QString text)
{
    static const QRegularExpression allowed(QStringLiteral(
        "relay-mqtt|relayclient/#|--[a-z-]+|\\b(MQTT|TLS|QoS|ID|CH\\d)\\b|0x[0-9a-f]+"));
    text.remove(allowed);
    static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    return !text.contains(latinWord);
}

} // namespace

void TestBrokerText::everyKindIsWorded()
{
    for (int k = 0; k <= int(lastKind); ++k) {
        const Args args {.broker = QStringLiteral("h:1"), .board = QStringLiteral("b")};
        const QString english = text(Kind(k), Language::English, args);
        const QString chinese = text(Kind(k), Language::Chinese, args);
        QVERIFY2(!english.isEmpty() || !chinese.isEmpty(), qPrintable(QString::number(k)));
        // No name left unfilled.
        QVERIFY2(!english.contains(QLatin1Char('{')), qPrintable(english));
        QVERIFY2(!chinese.contains(QLatin1Char('{')), qPrintable(chinese));
    }
}

void TestBrokerText::chineseStaysChinese_data()
{
    QTest::addColumn<QString>("text");
    for (int k = 0; k <= int(lastKind); ++k) {
        const QString chinese = text(Kind(k), Language::Chinese,
                                     {.broker = QStringLiteral("127.0.0.1:1883"),
                                      .board = QStringLiteral("b1"),
                                      .words = QStringLiteral("原因")});
        if (!chinese.isEmpty())
            QTest::addRow("kind %d", k) << chinese;
    }
    for (int code : {0x80, 0x86, 0x87, 0x88, 0x8A, 0x8E, 0x9F, 0xA2, 1, 2, 3, 4, 5, 0x7F})
        QTest::addRow("reason 0x%x", code) << reasonWords(code, Language::Chinese);
    const QMetaEnum kinds = QMetaEnum::fromType<FailureKind>();
    for (int i = 0; i < kinds.keyCount(); ++i) {
        MqttClient::Failure f;
        f.kind = FailureKind(kinds.value(i));
        f.code = 0x87;
        f.seconds = 15;
        // The TLS library's and the MQTT library's own words, and only those, come as they are;
        // a system error has rows of its own below.
        if (f.kind == FailureKind::Tls || f.kind == FailureKind::Other
            || f.kind == FailureKind::Network)
            continue;
        QTest::addRow("%s", kinds.key(i)) << failureWords(f, Language::Chinese);
    }
    for (int error : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ECONNRESET}) {
        MqttClient::Failure f;
        f.kind = FailureKind::Network;
        f.systemError = error;
        QTest::addRow("errno %d", error) << failureWords(f, Language::Chinese);
    }
}

void TestBrokerText::chineseStaysChinese()
{
    QFETCH(QString, text);
    QVERIFY(!text.isEmpty());
    QVERIFY2(onlyChineseWords(text), qPrintable(text));
}

void TestBrokerText::reasons_data()
{
    // What the programs said before the words moved here; the suites of the programs hold the
    // same words.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("not authorised") << 0x87 << "Not authorized"
                                    << "未获授权";
    QTest::newRow("MQTT 3.1.1") << 4 << "Connection Refused: bad user name or password"
                                << "拒绝连接：用户名或密码错误";
    QTest::newRow("unknown") << 0xEE << "reason code 0xee"
                             << "原因代码 0xee";
}

void TestBrokerText::reasons()
{
    QFETCH(int, code);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    QCOMPARE(reasonWords(code, Language::English), english);
    QCOMPARE(reasonWords(code, Language::Chinese), chinese);
    // In the console's refusal, the broker's reason in Chinese.
    const QString message
        = text(Kind::RefusedForGood, Language::Chinese,
               {.broker = QStringLiteral("h:1883"), .words = reasonWords(code, Language::Chinese)});
    QVERIFY2(message.startsWith(QStringLiteral("代理服务器 h:1883 拒绝了连接：") + chinese),
             qPrintable(message));
}

void TestBrokerText::valuesAreFilledInOnce()
{
    // A board's or a bridge's words come from outside: a name in them stays as it is, and a
    // control character is shown, not printed.
    const QString line
        = text(Kind::BoardOfflineBecause, Language::English,
               {.board = QStringLiteral("{outside}"), .outside = QStringLiteral("{board}\x1b[2J")});
    QCOMPARE(line.count(QStringLiteral("{outside}")), 1);
    QCOMPARE(line.count(QStringLiteral("{board}")), 1);
    QVERIFY2(!line.contains(QChar(0x1b)), qPrintable(line));
    QVERIFY2(line.startsWith(QStringLiteral("board {outside} is offline: {board}")),
             qPrintable(line));
    // The user is named in English only where there is one.
    QVERIFY(text(Kind::RefusedForGood, Language::English,
                 {.broker = QStringLiteral("h:1"), .user = QStringLiteral("lab")})
                .contains(QStringLiteral("refused the connection of user lab:")));
    QVERIFY(text(Kind::RefusedForGood, Language::English, {.broker = QStringLiteral("h:1")})
                .contains(QStringLiteral("refused the connection:")));
}

QTEST_GUILESS_MAIN(TestBrokerText)
#include "tst_brokertext.moc"
