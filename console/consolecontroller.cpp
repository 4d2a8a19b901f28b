#include "consolecontroller.h"

#include "openresulttext.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "boardcontract.h"
#include "brokerboards.h"
#include "brokerlink.h"
#include "brokertext.h"

using BrokerText::failureWords;
using BrokerText::Kind;
using BrokerText::Language;
using BrokerText::reasonWords;
#include "delaynumber.h"
#include "hexbytetext.h"
#include "kernelfile.h"
#include "mqttclient.h"
#include "outsidetext.h"
#include "relaystate.h"

ConsoleController::ConsoleController(ComPorts::PortMap portMap, QObject *parent)
    : QObject(parent)
    , m_serial(portMap)
    , m_watcher(portMap)
{
    connectLink(m_serial);
    connect(&m_watcher, &PortWatcher::portsChanged, this, &ConsoleController::portsChanged);
    connect(&m_chaser, &RelayChaser::testRunningChanged, this,
            &ConsoleController::testRunningChanged);
    connect(&m_chaser, &RelayChaser::testRunningChanged, this,
            [this] { emit controlAccessChanged(controlAccess()); });
    connect(&m_chaser, &RelayChaser::labelShown, this, &ConsoleController::testStepShown);
}

ConsoleController::~ConsoleController() = default;

void ConsoleController::connectLink(BoardLink &link)
{
    // Every kind of link is handled alike; only a failed write is worded for where it failed
    // (this machine's port, or the bridge's on another), see showWriteFailure().
    connect(&link, &BoardLink::dataReceived, this, &ConsoleController::handleData);
    connect(&link, &BoardLink::readAnswered, this, &ConsoleController::ownReadAnswered);
    connect(&link, &BoardLink::writeFailed, this,
            [this](BoardLink::WriteFailure failure, int systemError) {
                // A step of the chaser that cannot be written stops it: said once, not a
                // message (or a retry) every second.
                if (m_chaser.isTestRunning())
                    m_chaser.stop();
                showWriteFailure(failure, systemError);
            });
    connect(&link, &BoardLink::deviceLost, this, &ConsoleController::handleDeviceLost);
}

void ConsoleController::remoteEntries(QStringList *ids, QStringList *texts) const
{
    ids->clear();
    texts->clear();
    if (!m_boards)
        return;
    for (const RemoteBoard &board : m_boards->boards()) {
        *ids << board.id;
        *texts << remoteBoardText(m_brokerName, board.online, board.state, board.loads);
    }
}

void ConsoleController::setBroker(BrokerBoards *boards, const QString &brokerName)
{
    if (m_boards || !boards)
        return;
    m_boards = boards;
    m_brokerName = brokerName;
    m_brokerLink = new BrokerLink(*boards, this);
    connectLink(*m_brokerLink);
    connect(m_brokerLink, &BrokerLink::opened, this, [this] {
        m_link = m_brokerLink;
        m_chaser.setLink(*m_brokerLink);
        setPortState(PortState::Opened);
    });
    connect(m_brokerLink, &BrokerLink::openFailed, this,
            [this](BrokerLink::OpenResult result, const QString &) {
                boardOpenFailed(m_brokerLink->boardId(), result);
            });
    connect(m_boards, &BrokerBoards::boardsChanged, this, &ConsoleController::boardsChanged);
    // One message an outage, while no board is open (a board open through the broker says it
    // as a lost port): the client says each new reason, and an outage often has two (the
    // connection lost, then the attempts refused).
    MqttClient &client = boards->client();
    connect(&client, &MqttClient::connected, this, [this] { m_brokerWarned = false; });
    connect(&client, &MqttClient::connectionFailed, this,
            [this](const MqttClient::Failure &failure, int, bool wasConnected) {
                if (m_portState != PortState::Closed || m_brokerWarned)
                    return;
                m_brokerWarned = true;
                emit messageRequested(
                    brokerText(wasConnected ? Kind::Lost : Kind::Unreachable,
                               {.words = failureWords(failure, Language::Chinese)}),
                    MessageIcon::Warning, Field::None);
            });
    // What the broker's access list keeps this user from, said once for each topic: its own
    // corner (without it no board is listed), or a board's topics while none is being opened
    // or written to (those say it as their own failure).
    const auto denied = [this](Kind kind) {
        return [this, kind](const QString &topic, int code) {
            if (m_brokerLink && m_brokerLink->deniedTopic() == topic)
                return;
            if (m_deniedSaid.contains(topic))
                return;
            m_deniedSaid.insert(topic);
            const bool ownCorner = topic.startsWith(QLatin1String("relayclient/"));
            emit messageRequested(
                brokerText(ownCorner ? Kind::OwnCornerDenied : kind,
                           {.topic = topic, .words = reasonWords(code, Language::Chinese)}),
                MessageIcon::Warning, Field::None);
        };
    };
    connect(&client, &MqttClient::publishDenied, this, denied(Kind::PublishDenied));
    connect(&client, &MqttClient::subscriptionDenied, this, denied(Kind::SubscriptionDenied));
    connect(&client, &MqttClient::refused, this, [this](int code) {
        emit messageRequested(
            brokerText(Kind::RefusedForGood, {.words = reasonWords(code, Language::Chinese)}),
            MessageIcon::Warning, Field::None);
    });
}

void ConsoleController::start()
{
    m_ports = m_serial.scanPorts();
    m_portIndex = -1;
    remoteEntries(&m_remoteBoards, &m_remoteTexts);
    listPorts();
    emit delayModeChanged(delayMode());
    setPortState(PortState::Closed);
}

ControlAccess ConsoleController::controlAccess() const
{
    if (m_chaser.isTestRunning())
        return {};
    switch (m_portState) {
    case PortState::Closed:
        return {.portList = true, .openButton = true};
    case PortState::Opened:
        return {.operationList = true, .channels = true, .sendButton = true};
    case PortState::Reopen:
        return {.operationList = true, .channels = true, .openButton = true};
    }
    return {};
}

void ConsoleController::setPortState(PortState state)
{
    m_portState = state;
    m_stateAwaited = false; // a reopened line answers nothing sent before
    m_ownRead = false;
    m_seenDuringOwnRead.clear();
    m_echo.reset();
    emit portStateChanged(state);
    emit controlAccessChanged(controlAccess());
    refreshPreview();
}

void ConsoleController::refreshPreview()
{
    const CommandPreview preview = m_encoder.compose(m_selection);
    const bool second = preview.secondField == CommandPreview::SecondField::Shown;
    emit previewChanged(preview.firstByteText, second ? preview.secondByteText : QString());
}

void ConsoleController::choosePort(int index)
{
    m_portIndex = index >= 0 && index < m_ports.size() + m_remoteBoards.size() ? index : -1;
}

void ConsoleController::listPorts()
{
    QStringList entries, adapters;
    for (const int n : std::as_const(m_ports)) {
        entries << ComPorts::entryText(n);
        adapters << adapterText(m_serial.adapterOf(n));
    }
    entries << m_remoteBoards;
    adapters << m_remoteTexts;
    emit portsListed(entries, m_portIndex, adapters);
}

QString ConsoleController::remoteBoardText(const QString &brokerName, bool online,
                                           std::optional<std::uint8_t> state,
                                           const BoardContract::Loads &loads)
{
    QStringList lines;
    lines << tr("经代理服务器 %1 连接（relay-mqtt 桥接的开发板）").arg(brokerName);
    lines << (online ? tr("状态：在线") : tr("状态：离线（它的 relay-mqtt 没有打开串口）"));
    lines << (state ? tr("继电器：%1").arg(RelayState::energisedText(*state))
                    : tr("继电器：状态未知"));
    lines << loadsText(loads);
    lines.removeAll(QString());
    return lines.join(QLatin1Char('\n'));
}

QString ConsoleController::loadsText(const BoardContract::Loads &loads)
{
    QStringList lines;
    for (const std::uint8_t group : loads.interlock)
        lines << tr("互锁：%1（不会同时吸合；切换时先释放，间隔 %2 毫秒）")
                     .arg(BoardContract::groupText(group))
                     .arg(loads.deadTimeMs);
    for (int n = 0; n < loads.covers.size(); ++n) {
        const BoardContract::Loads::Cover &c = loads.covers[n];
        lines
            << (c.travelSeconds > 0
                    ? tr("卷帘 %1：CH%2 上行，CH%3 下行，行程 %4 秒")
                          .arg(n + 1)
                          .arg(c.up + 1)
                          .arg(c.down + 1)
                          .arg(c.travelSeconds)
                    : tr("卷帘 %1：CH%2 上行，CH%3 下行").arg(n + 1).arg(c.up + 1).arg(c.down + 1));
    }
    return lines.join(QLatin1Char('\n'));
}

QString ConsoleController::unreachedBoardText(const QString &brokerName,
                                              std::optional<std::uint8_t> lastState)
{
    QStringList lines;
    lines << tr("经代理服务器 %1 连接（relay-mqtt 桥接的开发板）").arg(brokerName);
    lines << tr("状态：未知（连不上代理服务器）");
    lines << (lastState ? tr("继电器：%1（最后所知，现在可能已不同）")
                              .arg(RelayState::energisedText(*lastState))
                        : tr("继电器：状态未知"));
    return lines.join(QLatin1Char('\n'));
}

void ConsoleController::relist(const QList<int> &ports, const QStringList &boards,
                               bool changedAnyway)
{
    const int comCount = int(m_ports.size());
    const int selectedCom = m_portIndex >= 0 && m_portIndex < comCount ? m_ports[m_portIndex] : 0;
    const QString selectedBoard
        = m_portIndex >= comCount ? m_remoteBoards.value(m_portIndex - comCount) : QString();
    if (ports == m_ports && boards == m_remoteBoards && !changedAnyway)
        return;
    m_ports = ports;
    m_remoteBoards = boards;
    if (selectedCom)
        m_portIndex = int(m_ports.indexOf(selectedCom));
    else if (!selectedBoard.isEmpty() && m_remoteBoards.contains(selectedBoard))
        m_portIndex = int(m_ports.size() + m_remoteBoards.indexOf(selectedBoard));
    else
        m_portIndex = -1;
    listPorts();
}

void ConsoleController::boardsChanged()
{
    if (!m_boards)
        return;
    QStringList ids, texts;
    remoteEntries(&ids, &texts);
    const bool brokerTells = m_boards->isSynced();
    if (brokerTells) {
        m_lastStates.clear();
        for (const RemoteBoard &board : m_boards->boards())
            m_lastStates.insert(board.id, board.state);
    }
    if (m_portState == PortState::Closed) {
        const bool textsChanged = texts != m_remoteTexts;
        m_remoteTexts = texts;
        relist(m_ports, ids, textsChanged);
        return;
    }
    // Like the ports, the entries stay as they are while a port is open or reopening; what
    // each says of its board follows the broker all the same: a board gone from it is offline
    // with its state unknown; while the broker is out of reach nothing is known of any, and
    // the last state heard stays, marked as such (the bridges may still run).
    QStringList kept;
    for (const QString &id : std::as_const(m_remoteBoards)) {
        const qsizetype at = ids.indexOf(id);
        if (at >= 0)
            kept << texts[at];
        else if (!brokerTells)
            kept << unreachedBoardText(m_brokerName, m_lastStates.value(id));
        else
            kept << remoteBoardText(m_brokerName, false, std::nullopt);
    }
    if (kept == m_remoteTexts)
        return;
    m_remoteTexts = kept;
    listPorts();
}

QString ConsoleController::adapterText(const AdapterInfo &adapter)
{
    QStringList lines;
    if (!adapter.product.isEmpty())
        lines << tr("适配器：%1").arg(adapter.product);
    if (!adapter.manufacturer.isEmpty())
        lines << tr("制造商：%1").arg(adapter.manufacturer);
    if (!adapter.serialNumber.isEmpty())
        lines << tr("序列号：%1").arg(adapter.serialNumber);
    lines << tr("设备：%1").arg(adapter.device);
    if (!adapter.byIdName.isEmpty())
        lines << tr("固定名称：%1").arg(adapter.byIdName);
    return lines.join(QLatin1Char('\n'));
}

void ConsoleController::portsChanged(const QList<int> &appeared, const QList<int> &gone)
{
    // The list is only in use while no port is open; an open or reopening port keeps its entry.
    if (m_portState != PortState::Closed)
        return;
    QList<int> ports;
    for (const int n : std::as_const(m_ports)) {
        if (!gone.contains(n))
            ports << n;
    }
    for (const int n : appeared) {
        // Only a device that just appeared is looked at.
        if (!ports.contains(n) && m_serial.isListable(n))
            ports << n;
    }
    std::sort(ports.begin(), ports.end());
    // An entry already listed that "appeared" leads to another device now: its adapter text
    // changes even though the list does not.
    const bool retargeted = std::any_of(appeared.begin(), appeared.end(),
                                        [this](int n) { return m_ports.contains(n); });
    relist(ports, m_remoteBoards, retargeted);
}

void ConsoleController::handleDeviceLost()
{
    // Said at once, not at the next send: the chaser stops and the window offers to reopen.
    if (m_chaser.isTestRunning())
        m_chaser.stop();
    if (m_portState != PortState::Opened)
        return;
    setPortState(PortState::Reopen);
    emit messageRequested(tr("串口未被正常打开。"), MessageIcon::Warning, Field::None);
}

void ConsoleController::chooseOperation(int index)
{
    if (index < 0 || index > delayOperation)
        return;
    m_selection.operation = static_cast<RelayOperation>(index);
    emit delayModeChanged(delayMode());
    refreshPreview();
}

void ConsoleController::setChannel(int channel, bool on)
{
    if (channel < 0 || channel >= int(m_selection.channelFlags.size()))
        return;
    m_selection.channelFlags[channel] = on ? 1 : 0;
    refreshPreview();
}

void ConsoleController::chooseDelayChannel(int channel)
{
    if (channel < 0 || channel >= RelayState::channels)
        return;
    m_selection.delayChannel = channel;
    refreshPreview();
}

void ConsoleController::setDelayText(const QString &text)
{
    if (text == m_selection.delayText)
        return;
    m_selection.delayText = text;
    refreshPreview();
}

void ConsoleController::openPort()
{
    if (m_brokerLink && m_brokerLink->isOpening())
        m_brokerLink->close(); // a board still opening is given up for this choice
    if (m_portIndex < 0) {
        emit messageRequested(tr("请选择串口。"), MessageIcon::Information, Field::PortList);
        return;
    }
    if (m_portIndex >= m_ports.size()) {
        openBoard(m_remoteBoards[m_portIndex - m_ports.size()]);
        return;
    }
    const int n = m_ports[m_portIndex];
    const OpenResult result = m_serial.openPort(n);
    if (result == OpenResult::Ok) {
        m_link = &m_serial;
        m_chaser.setLink(m_serial);
        setPortState(PortState::Opened);
        return;
    }
    QString text = openFailureMessage(result, m_serial.lastCheck(), m_serial.deviceOf(n),
                                      m_boards != nullptr);
    if (const QString id = bridgedBoard(m_serial.lastCheck()); !id.isEmpty())
        text += tr("\n它在端口列表中的名称：%1").arg(id);
    emit messageRequested(text, MessageIcon::Warning, Field::None);
}

QString ConsoleController::bridgedBoard(const PortCheck &check) const
{
    // The holder as the port check wrote it: "relay-mqtt (PID 4242)". The bridge's arguments
    // say its board's ID; it is named only when the broker knows a board of that ID.
    if (!m_boards || check.result != OpenResult::PortInUse)
        return {};
    static const QRegularExpression bridge(QStringLiteral("^relay-mqtt \\(PID (\\d+)\\)$"));
    for (const QString &holder : check.holder.split(QStringLiteral(", "))) {
        const QRegularExpressionMatch m = bridge.match(holder);
        if (!m.hasMatch())
            continue;
        const QByteArray line
            = readKernelFile("/proc/" + m.captured(1).toLatin1() + "/cmdline", 64 * 1024);
        QStringList arguments;
        for (const QByteArray &argument : line.split('\0'))
            arguments << QString::fromLocal8Bit(argument);
        arguments.removeFirst(); // the program
        const QString id = BoardContract::idFromArguments(arguments, QSysInfo::machineHostName());
        if (!id.isEmpty() && m_boards->board(id))
            return id;
    }
    return {};
}

void ConsoleController::openBoard(const QString &id)
{
    // The link says opened() once the broker and the board's bridge have answered.
    const BrokerLink::OpenResult result = m_brokerLink->open(id);
    if (result != BrokerLink::OpenResult::Pending)
        boardOpenFailed(id, result);
}

QString ConsoleController::brokerText(BrokerText::Kind kind, BrokerText::Args args) const
{
    args.broker = m_brokerName;
    return BrokerText::text(kind, Language::Chinese, args);
}

QString ConsoleController::deniedText() const
{
    const QString topic = m_brokerLink->deniedTopic();
    const bool read = topic.endsWith(QLatin1String("/bytes"));
    return brokerText(
        read ? Kind::SubscriptionDenied : Kind::PublishDenied,
        {.topic = topic, .words = reasonWords(m_brokerLink->deniedCode(), Language::Chinese)});
}

void ConsoleController::boardOpenFailed(const QString &id, BrokerLink::OpenResult result)
{
    switch (result) {
    case BrokerLink::OpenResult::Pending:
        return;
    case BrokerLink::OpenResult::NoBroker:
        emit messageRequested(brokerText(Kind::NotConnected), MessageIcon::Warning, Field::None);
        return;
    case BrokerLink::OpenResult::Unknown:
        emit messageRequested(brokerText(Kind::BoardGone, {.board = id}), MessageIcon::Warning,
                              Field::PortList);
        return;
    case BrokerLink::OpenResult::Offline:
        emit messageRequested(brokerText(Kind::BoardOffline, {.board = id}), MessageIcon::Warning,
                              Field::None);
        return;
    case BrokerLink::OpenResult::NoAnswer:
        emit messageRequested(brokerText(Kind::BridgeUnheard, {.board = id}), MessageIcon::Warning,
                              Field::None);
        return;
    case BrokerLink::OpenResult::Denied:
        emit messageRequested(deniedText(), MessageIcon::Warning, Field::None);
        return;
    }
}

void ConsoleController::send()
{
    if (m_selection.operation == RelayOperation::None) {
        emit messageRequested(tr("请选择命令代码。"), MessageIcon::Information,
                              Field::OperationList);
        return;
    }
    if (delayMode()) {
        // The field shows the text as it is taken: without the spaces around it.
        const QString trimmed = trimSpaces(m_selection.delayText);
        if (trimmed != m_selection.delayText) {
            m_selection.delayText = trimmed;
            emit delayTextChanged(trimmed);
        }
        const DelayNumber delay = parseDelayNumber(trimmed);
        if (delay.kind == DelayNumber::Kind::Empty) {
            emit messageRequested(tr("请输入延时时间。"), MessageIcon::Information,
                                  Field::DelayText);
            return;
        }
        // Text that is no number, or too large for any delay, gets the range message too:
        // pressing send must never silently do nothing.
        if (!delay.isDelay()) {
            emit messageRequested(tr("延时时间的范围是1-255秒。"), MessageIcon::Information,
                                  Field::DelayText);
            return;
        }
    }
    if (!m_link->isOpen()) {
        emit messageRequested(tr("串口未被正常打开。"), MessageIcon::Warning, Field::None);
        setPortState(PortState::Reopen);
        return;
    }
    refreshPreview();
    if (m_encoder.count() == 0)
        return;
    if (m_link->write(m_encoder.bytes())) {
        // On a shared line (a bridged board) the next reply may be another requester's: the
        // read's own comes as readAnswered.
        const bool read = m_selection.operation == RelayOperation::ReadState;
        m_stateAwaited = read && m_link->repliesAreOwn();
        m_ownRead = read && !m_link->repliesAreOwn();
        m_seenDuringOwnRead.clear();
        m_echo.reset();
        return;
    }
    // A device that went away is told as a lost port (deviceLost follows); anything else here.
    if (m_link->isOpen() && !m_link->isLost())
        showWriteFailure();
}

void ConsoleController::showWriteFailure(BoardLink::WriteFailure failure, int systemError)
{
    QString text;
    switch (failure) {
    case BoardLink::WriteFailure::Line:
    case BoardLink::WriteFailure::Stalled:
        text = m_link == &m_serial
            ? tr("指令未能写入串口（%1），已放弃，不会再发送：请检查串口适配器后再发送。")
                  .arg(writeFailureWords(failure == BoardLink::WriteFailure::Stalled ? 0
                                                                                     : systemError))
            : brokerText(Kind::BridgeLineFailed);
        break;
    case BoardLink::WriteFailure::Offline:
        text = brokerText(Kind::BoardOfflineBecause);
        break;
    case BoardLink::WriteFailure::Refused:
        text = brokerText(Kind::BridgeRefused);
        break;
    case BoardLink::WriteFailure::Busy:
        text = brokerText(Kind::BridgeBusy);
        break;
    case BoardLink::WriteFailure::NoAnswer:
        // The bridge saw it only after it had expired: it says why, and wrote nothing.
        text = m_brokerLink && !m_brokerLink->lastRefusal().isEmpty()
            ? brokerText(Kind::CommandExpired, {.outside = m_brokerLink->lastRefusal()})
            : brokerText(Kind::CommandUnconfirmed);
        break;
    case BoardLink::WriteFailure::Interlock:
        text = brokerText(Kind::BridgeInterlock);
        break;
    case BoardLink::WriteFailure::Denied:
        text = deniedText();
        break;
    }
    emit messageRequested(text, MessageIcon::Warning, Field::None);
}

void ConsoleController::windowClosing()
{
    m_serial.close();
    if (m_brokerLink)
        m_brokerLink->close();
}

void ConsoleController::handleData(const QByteArray &bytes)
{
    if (m_chaser.isTestRunning())
        return; // not decoded while the chaser runs
    m_reports.clear();
    for (const DecodeResult &result : m_decoder.feed(bytes)) {
        if (result.kind == DecodeResult::Kind::ReplyByte) {
            // The own read's reply, shown already with what it means, comes on the board's
            // byte stream too (the broker may hand out either first): not shown again.
            if (m_echo == result.replyByte) {
                m_echo.reset();
                continue;
            }
            if (m_ownRead && m_seenDuringOwnRead.size() < maxSeenDuringOwnRead)
                m_seenDuringOwnRead.push_back(result.replyByte);
            emit replyReceived(hexByteText(result.replyByte),
                               m_stateAwaited ? RelayState::energisedText(result.replyByte)
                                              : QString());
            m_stateAwaited = false;
        } else {
            m_reports.push_back(result.message);
        }
    }
    m_keyReports.addReports(m_reports);
}

void ConsoleController::ownReadAnswered(std::optional<std::uint8_t> reply)
{
    if (!m_ownRead || m_chaser.isTestRunning())
        return;
    m_ownRead = false;
    if (!reply)
        return;
    emit replyReceived(hexByteText(*reply), RelayState::energisedText(*reply));
    // Its echo on the byte stream is still to come unless a reply of that value came there
    // while the read was open.
    if (std::find(m_seenDuringOwnRead.cbegin(), m_seenDuringOwnRead.cend(), *reply)
        == m_seenDuringOwnRead.cend())
        m_echo = reply;
    m_seenDuringOwnRead.clear();
}

void ConsoleController::startChaser()
{
    if (m_portState != PortState::Opened)
        return;
    m_stateAwaited = false; // the chaser's replies are not read
    m_chaser.start();
}

void ConsoleController::stopChaser()
{
    if (m_chaser.isTestRunning())
        m_chaser.stop();
}
