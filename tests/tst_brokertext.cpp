#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <mosquitto.h>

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
    void tlsAndProtocolFailures_data();
    void tlsAndProtocolFailures();
    void reasons_data();
    void reasons();
    void valuesAreFilledInOnce();
    void brokerAgeFromItsUptime_data();
    void brokerAgeFromItsUptime();
};

namespace {

constexpr Kind lastKind = Kind::Interrupted;

// What a Chinese text may spell in Latin letters: names of programs, options, topics and
// protocols, and the values filled in.
bool onlyChineseWords(QString text)
{
    static const QRegularExpression allowed(
        QStringLiteral("relay-mqtt|relayclient/(%c/)?#|docs/"
                       "bridges\\.md|--[a-z-]+|\\b(MQTT|TLS|QoS|ID|CA|CH\\d)\\b|0x[0-9a-f]+"));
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

void TestBrokerText::tlsAndProtocolFailures_data()
{
    // The library's words, as the TLS library and libmosquitto give them; a word of the
    // Chinese reason (empty: none is known, the words come alone).
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("reason");
    const int tls = int(FailureKind::Tls);
    QTest::newRow("another CA") << tls << "certificate verify failed"
                                << "不受信任";
    QTest::newRow("another host's") << tls << "host name verification failed"
                                    << "主机名";
    QTest::newRow("expired") << tls << "sslv3 alert certificate expired"
                             << "已过期";
    QTest::newRow("client certificate wanted") << tls << "tlsv13 alert certificate required"
                                               << "客户端证书";
    QTest::newRow("closed in the handshake") << tls << "unexpected eof while reading"
                                             << "断开";
    QTest::newRow("no TLS at the port") << tls << "wrong version number"
                                        << "不使用 TLS";
    QTest::newRow("no common cipher") << tls << "sslv3 alert handshake failure"
                                      << "拒绝";
    QTest::newRow("unknown") << tls << "some new failure"
                             << "";
    QTest::newRow("protocol error")
        << int(FailureKind::Other) << "A network protocol error occurred"
        << "MQTT 协议";
}

void TestBrokerText::tlsAndProtocolFailures()
{
    QFETCH(int, kind);
    QFETCH(QString, words);
    QFETCH(QString, reason);
    MqttClient::Failure f;
    f.kind = FailureKind(kind);
    f.detail = words;
    if (f.kind == FailureKind::Other)
        f.code = MOSQ_ERR_PROTOCOL;
    QString chinese = failureWords(f, Language::Chinese);
    QVERIFY2(chinese.contains(reason), qPrintable(chinese));
    // The library's words only as a detail, after the Chinese reason.
    if (f.kind == FailureKind::Tls) {
        QVERIFY2(chinese.endsWith(QStringLiteral("详细信息：") + words), qPrintable(chinese));
        chinese.chop(words.size());
    }
    QVERIFY2(onlyChineseWords(chinese), qPrintable(chinese));
    QVERIFY(!failureWords(f, Language::English).isEmpty());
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

void TestBrokerText::brokerAgeFromItsUptime_data()
{
    // What a broker says of its own age decides whether short connections were its restarts or
    // another client's with the same ID: a value that says nothing must not hide the latter.
    QTest::addColumn<QByteArray>("uptime");
    QTest::addColumn<int>("expirySeconds"); // what remains of it; 0: none
    QTest::addColumn<qint64>("upAtMostMs"); // -1: nothing known

    QTest::newRow("just published") << QByteArray("0 seconds") << 60 << qint64(2000);
    QTest::newRow("published 57 s ago") << QByteArray("0 seconds") << 3 << qint64(59000);
    QTest::newRow("up a day") << QByteArray("86400 seconds") << 55 << qint64(86407000);
    QTest::newRow("no expiry (MQTT 3.1.1)") << QByteArray("5 seconds") << 0 << qint64(-1);
    QTest::newRow("an expiry not mosquitto's") << QByteArray("5 seconds") << 3600 << qint64(-1);
    QTest::newRow("not a number") << QByteArray("abc") << 60 << qint64(-1);
    QTest::newRow("negative") << QByteArray("-5 seconds") << 60 << qint64(-1);
    QTest::newRow("empty") << QByteArray() << 60 << qint64(-1);
    QTest::newRow("no unit") << QByteArray("5") << 60 << qint64(-1);
    QTest::newRow("would overflow") << QByteArray("9223372036854775 seconds") << 60 << qint64(-1);
    QTest::newRow("largest number")
        << QByteArray("9223372036854775807 seconds") << 60 << qint64(-1);
}

void TestBrokerText::brokerAgeFromItsUptime()
{
    QFETCH(QByteArray, uptime);
    QFETCH(int, expirySeconds);
    QFETCH(qint64, upAtMostMs);
    QCOMPARE(MqttClient::brokerUpAtMostMs(uptime, expirySeconds).value_or(-1), upAtMostMs);
}

QTEST_GUILESS_MAIN(TestBrokerText)
#include "tst_brokertext.moc"
