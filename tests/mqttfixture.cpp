/*
 * Runs the outside programs the tests talk to and wraps most of them in objects that end them on
 * destruction: mosquitto, aedes under node and ejabberd as brokers, openssl for certificates,
 * mosquitto_sub as a client, and the program under test. Each broker gets a configuration written
 * into a QTemporaryDir, is started as a QProcess, and counts as up only once a TCP connect to its
 * port succeeds or, for aedes, once it prints its port; a failure is kept as an error text, not
 * thrown. Every wait polls with QTest::qWait, so the signal handlers that collect the
 * subprocesses' output run meanwhile. Mqtt311Gate runs inside this process between a client and a
 * real broker, refusing MQTT 5 CONNECTs and relaying every other byte stream unchanged.
 */
#include "mqttfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A loopback port nobody listens on right now.
int freePort()
{
    // Binding to port 0 lets the kernel choose an unused loopback port, read back by getsockname.
    // The socket is closed before returning, so the port is free only at that moment and a broker
    // started later may find it taken, which start() retries on. 0 comes back when bind or
    // getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepting(const QString &host, int port)
{
    if (host.contains(QLatin1Char(':'))) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host.toLatin1().constData(), &address.sin6_addr);
        address.sin6_port = htons(quint16(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.toLatin1().constData(), &address.sin_addr);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Delegates to the BrokerConfig constructor with only the users set, so the address and every TLS
// field keep their defaults.
TestBroker::TestBroker(const QList<QPair<QString, QString>> &users)
    : TestBroker([&users] {
        BrokerConfig config;
        config.users = users;
        return config;
    }())
{ }

TestBroker::TestBroker(const BrokerConfig &settings)
    : m_address(settings.address)
{
    const auto &users = settings.users;
    // The TLS lines are kept apart from the shared configuration: start() writes them right after
    // the listener line, so they apply to that listener. A certificate file alone decides whether
    // the listener uses TLS.
    if (!settings.certFile.isEmpty()) {
        m_listener = "cafile " + QFile::encodeName(settings.caFile) + "\ncertfile "
            + QFile::encodeName(settings.certFile) + "\nkeyfile "
            + QFile::encodeName(settings.keyFile) + "\nrequire_certificate "
            + (settings.requireCertificate ? "true" : "false") + "\n";
    }
    // Anonymous clients are allowed only when no users are given; with persistence off, a
    // restarted broker has forgotten its retained messages.
    QByteArray config = "allow_anonymous " + QByteArray(users.isEmpty() ? "true" : "false")
        + "\npersistence false\n";
    if (::geteuid() == 0)
        config += "user root\n"; // else it drops to "mosquitto", who may not read this folder
    if (!users.isEmpty()) {
        const QString passwords = m_dir.filePath(QStringLiteral("passwords"));
        for (const auto &[user, password] : users) {
            QStringList args {QStringLiteral("-b")};
            // -c creates the password file and would overwrite an existing one, so it is passed
            // only for the first user, while the file does not exist yet; -b takes the password
            // from the command line.
            if (!QFile::exists(passwords))
                args << QStringLiteral("-c");
            QProcess::execute(QStringLiteral("mosquitto_passwd"),
                              args << passwords << user << password);
        }
        config += "password_file " + QFile::encodeName(passwords) + '\n';
    }
    // The access list text goes into its own file in the broker folder, which acl_file names.
    if (!settings.acl.isEmpty()) {
        const QString acl = m_dir.filePath(QStringLiteral("acl"));
        QFile file(acl);
        if (file.open(QIODevice::WriteOnly))
            file.write(settings.acl);
        config += "acl_file " + QFile::encodeName(acl) + '\n';
    }
    // The tail goes last because a bridge's settings are the lines that follow its connection
    // line.
    config += settings.tail;
    {
        // mosquitto.conf holds everything but the listener line; start() reads it back on every
        // run, so a restart reuses it unchanged.
        QFile file(m_dir.filePath(QStringLiteral("mosquitto.conf")));
        if (file.open(QIODevice::WriteOnly))
            file.write(config);
    }
    // The result is not kept here; isRunning() tells whether the broker came up.
    start();
}

QByteArray bridgeTo(int port, const QByteArray &protocol)
{
    return "connection site\naddress 127.0.0.1:" + QByteArray::number(port)
        + "\ntopic # both 0\nbridge_protocol_version " + protocol
        + "\nrestart_timeout 1\ncleansession true\n";
}

struct Mqtt311Gate::Private
{
    QTcpServer server;
};

Mqtt311Gate::Mqtt311Gate(int upstream)
    : d(std::make_unique<Private>())
{
    d->server.listen(QHostAddress::LocalHost);
    QObject::connect(&d->server, &QTcpServer::newConnection, [this, upstream] {
        // Each accepted client gets its own upstream socket, parented to the client, so deleting
        // the client on its disconnect deletes that socket too; the upstream side disconnecting
        // closes the client.
        while (QTcpSocket *client = d->server.nextPendingConnection()) {
            struct Pipe
            {
                QByteArray early; // from the client, before the broker's end is connected
                bool decided = false;
            };
            // The pipe state is shared by the lambdas below and lives as long as any of their
            // connections, which go away with the sockets.
            auto pipe = std::make_shared<Pipe>();
            auto *broker = new QTcpSocket(client);
            QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(broker, &QTcpSocket::disconnected, client,
                             &QTcpSocket::disconnectFromHost);
            QObject::connect(broker, &QTcpSocket::readyRead,
                             [client, broker] { client->write(broker->readAll()); });
            // Bytes held back while connecting are flushed once the upstream end connects, before
            // any later client data, which the readyRead handler then writes straight through; the
            // client's byte order is kept that way.
            QObject::connect(broker, &QTcpSocket::connected, [broker, pipe] {
                broker->write(pipe->early);
                pipe->early.clear();
            });
            QObject::connect(client, &QTcpSocket::readyRead,
                             [this, client, broker, pipe, upstream] {
                                 const QByteArray in = client->readAll();
                                 if (broker->state() == QAbstractSocket::ConnectedState) {
                                     broker->write(in);
                                     return;
                                 }
                                 // Until connected, input accumulates; once decided, the CONNECT
                                 // has been judged and a connect is under way, so nothing is
                                 // parsed again.
                                 pipe->early += in;
                                 if (pipe->decided)
                                     return;
                                 // The CONNECT: fixed header, remaining length, "\0\4MQTT", the
                                 // level.
                                 int at = 1;
                                 // The remaining length takes one to four bytes, each but the last
                                 // with the top bit set; at stops on its last byte. Example: 10 2a
                                 // 00 04 M Q T T 05: early[1] is 0x2a, at stays 1 and the level is
                                 // early[8], here 5. A length of 81 01 moves the level to
                                 // early[9].
                                 while (at < pipe->early.size() && (quint8(pipe->early[at]) & 0x80))
                                     ++at;
                                 const int level = at + 7;
                                 // Too few bytes yet: the next readyRead adds to what is kept and
                                 // tries again.
                                 if (pipe->early.size() <= level)
                                     return;
                                 pipe->decided = true;
                                 // An MQTT 5 CONNECT is answered here with a CONNACK in MQTT 5
                                 // form carrying reason code 0x84 (unsupported protocol version)
                                 // and no properties, then the client is closed; no upstream
                                 // connection is made, and refusedVersion5() counts it.
                                 if (pipe->early[level] == 5) {
                                     ++m_refused;
                                     client->write(QByteArray("\x20\x03\x00\x84\x00", 5));
                                     client->disconnectFromHost();
                                     return;
                                 }
                                 // Any other level opens the upstream connection; the buffered
                                 // CONNECT goes out when it connects.
                                 broker->connectToHost(QHostAddress::LocalHost, quint16(upstream));
                             });
        }
    });
}

Mqtt311Gate::~Mqtt311Gate() = default;

// 0 when listen failed.
int Mqtt311Gate::port() const
{
    return d->server.serverPort();
}

TestBroker::~TestBroker()
{
    stop();
}

void TestBroker::stop()
{
    // Nothing to do when the broker never started or has already ended, so the destructor may
    // follow an explicit stop().
    if (m_process.state() == QProcess::NotRunning)
        return;
    thaw(); // a stopped process would not see the signal
    m_process.terminate();
    // SIGTERM first, letting mosquitto exit by itself; after 10 s SIGKILL and a wait without
    // limit.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool TestBroker::start()
{
    QFile base(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    // Reads back the shared part the constructor wrote; false when it cannot be opened.
    if (!base.open(QIODevice::ReadOnly))
        return false;
    const QByteArray config = base.readAll();
    // Both output channels go to broker.log, appended to, so a restarted broker's log follows the
    // earlier run's and log() shows both.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("broker.log")),
                                    QIODevice::Append);
    // A port taken in between makes the broker exit at once: then another one. A restart keeps
    // the port while it is free, as a restarted broker does.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first attempt reuses the port of an earlier run; the first run ever (m_port 0) and
        // every retry take a fresh one.
        if (m_port == 0 || attempt > 0)
            m_port = freePort();
        QFile run(m_dir.filePath(QStringLiteral("run.conf")));
        if (!run.open(QIODevice::WriteOnly))
            return false;
        // run.conf is rewritten for each attempt: the listener line with port and address first,
        // then the TLS lines, then the rest.
        run.write("listener " + QByteArray::number(m_port) + ' ' + m_address.toLatin1() + '\n'
                  + m_listener + config);
        run.close();
        m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), run.fileName()});
        // A program that cannot be started at all gives false at once, without retrying.
        if (!m_process.waitForStarted())
            return false;
        QDeadlineTimer deadline(10000);
        // Polls every 10 ms for up to 10 s; a broker that has exited, as on a taken port, ends the
        // wait early.
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            // A name: the broker listens on each of its addresses, 127.0.0.1 among them.
            if (accepting(m_address == QLatin1String("localhost") ? QStringLiteral("127.0.0.1")
                                                                  : m_address,
                          m_port))
                return true;
            QTest::qWait(10);
        }
        // A broker still running but not accepting is ended before the next attempt; after five
        // attempts the result is false.
        stop();
    }
    return false;
}

// SIGSTOP keeps the broker's sockets open while it reads and answers nothing, until thaw() sends
// SIGCONT.
void TestBroker::freeze()
{
    ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void TestBroker::thaw()
{
    ::kill(pid_t(m_process.processId()), SIGCONT);
}

QString TestBroker::log() const
{
    // Read anew on each call as UTF-8; an empty string when the file cannot be opened.
    QFile file(m_dir.filePath(QStringLiteral("broker.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TestAedes::TestAedes()
{
    const QString modules = QStringLiteral(RELAY_AEDES_MODULES);
    // aedes counts as installed when its package.json lies under the modules folder, which also
    // becomes NODE_PATH for node.
    if (!QFileInfo::exists(modules + QStringLiteral("/aedes/package.json"))) {
        m_error = QStringLiteral("aedes is not installed in %1: tools/setup test installs it")
                      .arg(modules);
        return;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), modules);
    m_process.setProcessEnvironment(env);
    // Only standard error is forwarded to the test's own; standard output stays readable here for
    // the port line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("node"), {QStringLiteral(RELAY_AEDES_BROKER)});
    if (!m_process.waitForStarted()) {
        m_error = QStringLiteral("node did not start (%1): tools/setup test installs Node.js")
                      .arg(m_process.errorString());
        return;
    }
    // "listening PORT", once it accepts connections.
    QByteArray line;
    QDeadlineTimer deadline(30000);
    // Collects output until it ends in a newline, for up to 30 s or until node exits.
    while (!line.endsWith('\n') && !deadline.hasExpired()
           && m_process.state() == QProcess::Running) {
        if (m_process.waitForReadyRead(100))
            line += m_process.readAll();
    }
    // Example: "listening 41234\n" gives mid(10) "41234\n", trimmed and parsed to 41234. Other
    // first output, or a number that does not parse (toInt gives 0), leaves an error and no usable
    // port.
    if (!line.startsWith("listening ") || (m_port = line.mid(10).trimmed().toInt()) <= 0)
        m_error = QStringLiteral("aedes did not start: %1").arg(QString::fromLocal8Bit(line));
}

TestAedes::~TestAedes()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel(); // it ends when its standard input does
    // 20 s for a clean end before SIGKILL.
    if (!m_process.waitForFinished(20000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

TestEjabberd::TestEjabberd()
{
    // Only this check sets m_unavailable: every later failure counts as ejabberd failing, this one
    // as not runnable by this user.
    if (::geteuid() != 0 && qEnvironmentVariable("USER") != QLatin1String("ejabberd")) {
        m_error = QStringLiteral("ejabberdctl runs a node only for root or the user ejabberd");
        m_unavailable = true;
        return;
    }
    // m_port has to be set before nodeName(), which is built from it.
    m_port = freePort();
    const QByteArray yaml = "hosts:\n  - localhost\nloglevel: warning\ncertfiles: []\n"
                            "listen:\n  -\n    port: "
        + QByteArray::number(m_port)
        + "\n    ip: \"127.0.0.1\"\n    module: mod_mqtt\n    backlog: 1000\n"
          "auth_method: [anonymous]\nanonymous_protocol: login_anon\n"
          "allow_multiple_connections: true\n"
          "access_rules:\n  mqtt_all:\n    allow: all\n"
          "modules:\n  mod_mqtt:\n    max_queue: unlimited\n"
          // 1000 by default: the retained messages beyond it are not sent on a subscription.
          "    match_retained_limit: infinity\n"
          "    access_subscribe:\n      \"#\": mqtt_all\n"
          "    access_publish:\n      \"#\": mqtt_all\n";
    // The Erlang node name, and distribution and epmd bound to loopback only.
    const QByteArray ctl = "ERLANG_NODE=" + nodeName()
        + "\nINET_DIST_INTERFACE=127.0.0.1\nERL_EPMD_ADDRESS=127.0.0.1\n";
    // True only when the file opened and every byte was written; an empty text, as for inetrc,
    // needs only the open.
    const auto write = [this](const QString &name, const QByteArray &text) {
        QFile f(m_dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    QDir(m_dir.path()).mkpath(QStringLiteral("logs"));
    QDir(m_dir.path()).mkpath(QStringLiteral("spool"));
    if (!write(QStringLiteral("ejabberd.yml"), yaml)
        || !write(QStringLiteral("ejabberdctl.cfg"), ctl) || !write(QStringLiteral("inetrc"), {})) {
        m_error = QStringLiteral("cannot write its configuration");
        return;
    }
    if (::geteuid() == 0) {
        // ejabberdctl runs the node as ejabberd: the folder is handed over for the run.
        if (QProcess::execute(QStringLiteral("chown"),
                              {QStringLiteral("-R"), QStringLiteral("ejabberd"), m_dir.path()})
            != 0) {
            m_error = QStringLiteral("cannot hand its folder to the user ejabberd (is the "
                                     "package installed? tools/setup test installs it)");
            return;
        }
    }
    // Its own process group: the node runs under su, a grandchild, and ends with the group.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("out.log")));
    m_process.start(QStringLiteral("ejabberdctl"),
                    {QStringLiteral("--config-dir"), m_dir.path(), QStringLiteral("--config"),
                     m_dir.filePath(QStringLiteral("ejabberd.yml")), QStringLiteral("--ctl-config"),
                     m_dir.filePath(QStringLiteral("ejabberdctl.cfg")), QStringLiteral("--logs"),
                     m_dir.filePath(QStringLiteral("logs")), QStringLiteral("--spool"),
                     m_dir.filePath(QStringLiteral("spool")), QStringLiteral("foreground")});
    if (!m_process.waitForStarted()) {
        m_error = QStringLiteral("ejabberdctl does not start: %1 (tools/setup test installs the "
                                 "package ejabberd)")
                      .arg(m_process.errorString());
        return;
    }
    // Up to 60 s, polling every 50 ms, until the listener accepts; an ejabberdctl that exits ends
    // the wait early.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (accepting(QStringLiteral("127.0.0.1"), m_port))
            return;
        QTest::qWait(50);
    }
    QFile out(m_dir.filePath(QStringLiteral("out.log")));
    // The error then carries the last 2000 bytes of out.log, or nothing when it cannot be read.
    m_error = QStringLiteral("ejabberd did not come up: ")
        + QString::fromUtf8(out.open(QIODevice::ReadOnly) ? out.readAll().right(2000) : "");
}

namespace {

// The processes whose command line names this Erlang node ("-sname NODE"), of this user or of
// the user ejabberd: the node runs under su in a session of its own, out of reach of a signal
// to the script's process group.
QList<pid_t> nodeProcesses(const QByteArray &node)
{
    QList<pid_t> pids;
    // The ejabberd user's id is taken as the owner of /var/lib/ejabberd; uid_t(-1) when that
    // folder is absent.
    const uid_t ejabberd = [] {
        struct stat st
        {
        };
        return ::stat("/var/lib/ejabberd", &st) == 0 ? st.st_uid : uid_t(-1);
    }();
    // Each numeric /proc entry is a process, and the owner of its folder is taken as the process's
    // user.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        if (!ok)
            continue;
        struct stat st
        {
        };
        const QByteArray dir = "/proc/" + entry.toLatin1();
        if (::stat(dir.constData(), &st) != 0
            || (st.st_uid != ::geteuid() && st.st_uid != ejabberd))
            continue;
        QFile cmdline(QString::fromLatin1(dir + "/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        // cmdline holds the arguments separated by NUL bytes; up to 64 KiB are read, and the node
        // name must equal one argument whole, as the one after -sname.
        if (cmdline.read(64 * 1024).split('\0').contains(node))
            pids << pid;
    }
    return pids;
}

} // namespace

TestEjabberd::~TestEjabberd()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The child made itself group leader, so its pid is the group id and -group signals the whole
    // group.
    const pid_t group = pid_t(m_process.processId());
    ::kill(-group, SIGTERM);
    // The node itself, wherever su put it: asked to end, then made to.
    const QByteArray node = nodeName();
    for (const pid_t pid : nodeProcesses(node))
        ::kill(pid, SIGTERM);
    // Up to 20 s for the node processes to vanish, rescanning /proc every 50 ms, then SIGKILL to
    // any left.
    QDeadlineTimer deadline(20000);
    while (!nodeProcesses(node).isEmpty() && !deadline.hasExpired())
        QTest::qWait(50);
    for (const pid_t pid : nodeProcesses(node))
        ::kill(pid, SIGKILL);
    // Then ejabberdctl itself; its group gets SIGKILL after another 20 s.
    if (!m_process.waitForFinished(20000)) {
        ::kill(-group, SIGKILL);
        m_process.waitForFinished();
    }
}

TestCertificates::TestCertificates()
{
    // Two self-signed CAs from the same command, each with an unencrypted P-256 key, two days'
    // validity and CA:TRUE marked critical; only ca signs the certificates issued below. A failure
    // returns with m_ok still false.
    for (const QString &ca : {QStringLiteral("ca"), QStringLiteral("other-ca")}) {
        if (!run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                  QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                  QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                  QStringLiteral("-keyout"), path(ca + QStringLiteral(".key")),
                  QStringLiteral("-out"), path(ca + QStringLiteral(".crt")),
                  QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=Test ") + ca, QStringLiteral("-addext"),
                  QStringLiteral("basicConstraints=critical,CA:TRUE")}))
            return;
    }
    // && stops at the first failed issue, leaving the later certificates unmade and m_ok false.
    m_ok = issue(QStringLiteral("server"), QStringLiteral("DNS:localhost,IP:127.0.0.1,IP:::1"))
        && issue(QStringLiteral("elsewhere"), QStringLiteral("DNS:elsewhere.invalid"))
        && issue(QStringLiteral("client"), QStringLiteral("DNS:relay-mqtt.invalid"));
}

bool TestCertificates::run(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // Up to 30 s; anything but exit code 0 prints the command and its merged output with qWarning
    // and gives false.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))),
                 p.readAll().constData());
        return false;
    }
    return true;
}

bool TestCertificates::issue(const QString &name, const QString &subjectAltName)
{
    // The subjectAltName reaches the signed certificate through this extension file, handed to
    // x509 as -extfile.
    const QString ext = path(name + QStringLiteral(".ext"));
    {
        QFile file(ext);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("subjectAltName=" + subjectAltName.toLatin1() + '\n');
    }
    // A new P-256 key and a CSR with CN set to the name, then signing by ca for two days;
    // -CAcreateserial makes ca's serial file on first use. Example: issue("client", ...) leaves
    // client.ext, client.key, client.csr and client.crt.
    return run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                path(name + QStringLiteral(".key")), QStringLiteral("-out"),
                path(name + QStringLiteral(".csr")), QStringLiteral("-subj"),
                QStringLiteral("/CN=") + name})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                path(name + QStringLiteral(".csr")), QStringLiteral("-CA"),
                path(QStringLiteral("ca.crt")), QStringLiteral("-CAkey"),
                path(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                QStringLiteral("-out"), path(name + QStringLiteral(".crt")),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext});
}

TestSubscriber::TestSubscriber(int port, const QString &filter)
{
    // One line per message: retained flag, topic, payload (the payloads here have no newline).
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    m_process.start(QStringLiteral("mosquitto_sub"),
                    {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(port), QStringLiteral("-t"), filter, QStringLiteral("-t"),
                     QStringLiteral("test/probe"), QStringLiteral("-F"),
                     QStringLiteral("%r %t %p")});
    if (!m_process.waitForStarted())
        return;
    QDeadlineTimer deadline(20000);
    int probes = 0;
    // Publishes a new probe every 50 ms, for up to 20 s, until one comes back: a probe arriving
    // shows the subscription is in place, so messages published afterwards are not missed. Probe
    // payloads count up 1, 2, 3.
    while (!m_ready && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        mqttPublish(port, QStringLiteral("test/probe"), QByteArray::number(++probes));
        QTest::qWait(50);
    }
    if (!m_ready)
        qWarning("mosquitto_sub on port %d did not get ready: %s", port,
                 m_process.readAllStandardError().constData());
}

TestSubscriber::~TestSubscriber()
{
    // SIGKILL at once, then a wait until it has ended.
    m_process.kill();
    m_process.waitForFinished();
}

void TestSubscriber::readLines()
{
    // A read may end mid-line; m_partial keeps the unfinished tail for the next call.
    m_partial += m_process.readAllStandardOutput();
    int end;
    while ((end = int(m_partial.indexOf('\n'))) >= 0) {
        const QByteArray line = m_partial.left(end);
        m_partial.remove(0, end + 1);
        // Example: "1 a/b hello world" gives first 1 and second 3: retained, topic a/b, payload
        // "hello world". "0 a/b" has no second space: topic a/b, empty payload. A line with no
        // space is dropped.
        const int first = int(line.indexOf(' '));
        const int second = int(line.indexOf(' ', first + 1));
        if (first < 0)
            continue;
        MqttMessage m;
        m.retained = line.left(first) == "1";
        m.topic = QString::fromUtf8(second < 0 ? line.mid(first + 1)
                                               : line.mid(first + 1, second - first - 1));
        m.payload = second < 0 ? QByteArray() : line.mid(second + 1);
        // Probes only mark readiness and never reach messages().
        if (m.topic == QLatin1String("test/probe"))
            m_ready = true;
        else
            m_messages.append(m);
    }
}

QList<MqttMessage> TestSubscriber::messages()
{
    // qWait(0) runs pending events first, so output already sent by mosquitto_sub reaches
    // m_messages before the list is returned.
    QTest::qWait(0);
    return m_messages;
}

std::optional<MqttMessage>
TestSubscriber::waitFor(const std::function<bool(const MqttMessage &)> &match, int from, int msecs)
{
    QDeadlineTimer deadline(msecs);
    // seen carries over between rounds, so each message is tested once; the list is scanned before
    // the deadline is checked, so msecs 0 still looks at what has arrived. The first match at
    // index from or later is returned.
    int seen = from;
    for (;;) {
        for (; seen < m_messages.size(); ++seen) {
            if (match(m_messages[seen]))
                return m_messages[seen];
        }
        if (deadline.hasExpired())
            return std::nullopt;
        // The pause lets readLines append new messages before the next scan.
        QTest::qWait(5);
    }
}

std::optional<MqttMessage> TestSubscriber::waitForTopic(const QString &topic, int from, int msecs)
{
    return waitFor([&](const MqttMessage &m) { return m.topic == topic; }, from, msecs);
}

bool mqttPublish(int port, const QString &topic, const QByteArray &payload,
                 const QStringList &extra)
{
    QProcess p;
    // -s makes mosquitto_pub read the payload from standard input, so any bytes pass without
    // quoting; the extra options follow it.
    p.start(QStringLiteral("mosquitto_pub"),
            QStringList {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(port), QStringLiteral("-t"), topic, QStringLiteral("-s")}
                + extra);
    if (!p.waitForStarted())
        return false;
    p.write(payload);
    // Closing standard input ends the payload; true only when it exits with 0 within 10 s.
    p.closeWriteChannel();
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

BridgeProcess::BridgeProcess(const QString &program, const QStringList &args,
                             const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
    // Standard error is appended to m_log as it arrives, whenever the event loop runs.
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_log += QString::fromLocal8Bit(m_process.readAllStandardError()); });
    m_process.start(program, args);
    m_process.waitForStarted();
}

BridgeProcess::~BridgeProcess()
{
    // Its own end, so that no lock file is left for the next test; a hang is killed.
    if (pid() > 0)
        ::kill(pid(), SIGCONT); // a test may have stopped it
    m_process.terminate();
    // Ten seconds for it to end after SIGTERM.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString BridgeProcess::log()
{
    // qWait(0) delivers pending standard error first.
    QTest::qWait(0);
    return m_log;
}

bool BridgeProcess::waitForLog(const QString &text, int msecs)
{
    QDeadlineTimer deadline(msecs);
    // Polls every 5 ms; the final check decides, so text logged right at the deadline still
    // counts.
    while (!m_log.contains(text) && !deadline.hasExpired())
        QTest::qWait(5);
    return m_log.contains(text);
}

int BridgeProcess::waitExit(int msecs)
{
    QDeadlineTimer deadline(msecs);
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(5);
    if (m_process.state() != QProcess::NotRunning)
        return -1;
    // Standard error still unread when the process ended is added, so the log is complete.
    m_log += QString::fromLocal8Bit(m_process.readAllStandardError());
    // The exit code after a normal exit, -2 after a crash such as a signal.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
}
