#pragma once

// What the suites of bridged boards share: a client of the broker as the console and relayctl
// have one, relayctl run as a program, and the board's line read around the bridge's own
// questions.
#include <QDeadlineTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <optional>

#include "brokerboards.h"
#include "mqttclient.h"
#include "relayctlrun.h"

// A client of the broker as the console and relayctl have one: the boards it knows, and
// requests to them.
struct Remote
{
    MqttClient client;
    BrokerBoards boards;

    // `user`: a user name and password to log in with (a broker that wants one, any one).
    explicit Remote(int port, const QString &id = QStringLiteral("tester"),
                    const QString &user = {})
        : boards(client, id)
    {
        MqttSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = port;
        settings.clientId = id;
        settings.username = user;
        settings.password = user.isEmpty() ? QString() : QStringLiteral("secret");
        MqttClient::Failure why;
        started = client.start(settings, &why);
    }
    // Checked at the call site.
    [[nodiscard]] bool waitSynced()
    {
        QDeadlineTimer deadline(20000);
        while (!(started && boards.isSynced()) && !deadline.hasExpired())
            QTest::qWait(5);
        return started && boards.isSynced();
    }
    bool online(const QString &id) const
    {
        const auto b = boards.board(id);
        return b && b->online && b->state;
    }
    // online(), and meanwhile: a board this test process plays may answer the bridge's
    // question too late on a starved machine (the suites under emulation beside others), and
    // the bridge then publishes no state; each time it says so, the state is asked for again,
    // as any requester may.
    bool ready(const QString &id, const QString &bridgeLog)
    {
        if (online(id))
            return true;
        const int missed = int(bridgeLog.count(QLatin1String("did not answer the read-state")));
        if (missed > askedAgain) {
            askedAgain = missed;
            client.publish(BoardContract::topic(id, BoardContract::Leaf::Refresh), QByteArray(),
                           false);
        }
        return false;
    }
    bool started = false;
    int askedAgain = 0;
};

// The line without the bridge's own read-state questions. The bridge asks one when the line
// falls quiet after a command (any command, a read too), at a time of its own, and only then:
// a read-state with no command before it since the bridge's last question is somebody else's,
// and stays, so a stray read from a requester does not pass unseen.
inline QByteArray withoutStateQuestions(const QByteArray &wire)
{
    QByteArray kept;
    bool willAsk = false; // a command since the bridge's last question
    for (const char c : wire) {
        if (c == '\x30' && willAsk) {
            willAsk = false;
            continue;
        }
        kept += c;
        willAsk = true;
    }
    return kept;
}

// What reached the line before a marker command (CH4 off) published now: everything that a
// message published before it by the same client wrote, since the bridge takes them in order.
inline std::optional<QByteArray> lineBeforeMarker(QByteArray &wire, Remote &remote,
                                                  const QString &id)
{
    const qsizetype from = wire.size();
    if (!remote.client.publish(QStringLiteral("relayboard/%1/command").arg(id), "0x28", false))
        return std::nullopt;
    QDeadlineTimer deadline(10000);
    while (wire.indexOf('\x28', from) < 0 && !deadline.hasExpired())
        QTest::qWait(5);
    const qsizetype at = wire.indexOf('\x28', from);
    if (at < 0)
        return std::nullopt;
    return wire.left(at);
}

// The board is online with its state published. That state follows the bridge's last question
// at start (one asked again when the broker connection came while none was open): nothing of
// its own is on its way to the line any more.
#define WAIT_READY(remote, rig, id) \
    do { \
        QVERIFY((remote).waitSynced()); \
        QTRY_VERIFY2_WITH_TIMEOUT((remote).ready(id, (rig).bridge->log()), \
                                  qPrintable((rig).bridge->log()), 20000); \
        QVERIFY((rig).wire.endsWith('\x30')); \
        (rig).wire.clear(); \
    } while (false)
