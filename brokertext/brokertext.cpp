/*
 * Turns broker reason codes, connection failures and the program's message kinds into readable
 * text, in English or in Chinese through Qt's translation under the "BrokerText" context. Each
 * lookup is a linear walk over a constant table whose rows hold both languages, and pick() chooses
 * one of them. failureWords() reads a MqttClient::Failure through the system-error rows, the TLS
 * rows or the failure rows, and reasonWords() serves both MQTT 5 and 3.1.1 codes. text() takes the
 * row for a Kind and fills its {name} placeholders from Args in one pass. Strings from outside the
 * program go through escapeOutsideText before they are shown.
 */
#include "brokertext.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <mosquitto.h>

#include "outsidetext.h"

using FailureKind = MqttClient::FailureKind;

namespace BrokerText {
namespace {

// English, and Chinese (its source text; QT_TRANSLATE_NOOP marks it for the translators).
struct Words
{
    // A null pointer in either field means the row has no text in that language, and pick() then
    // yields an empty string.
    const char *english;
    const char *chinese;
};

// English bytes are taken as UTF-8 as they stand. The Chinese goes through
// QCoreApplication::translate, which returns the Chinese source text itself when no translation is
// loaded, so the marked text is also the fallback.
QString pick(const Words &w, Language language)
{
    const char *t = language == Language::English ? w.english : w.chinese;
    // For example, BoardGone has no English text and Interrupted has no Chinese text: both give an
    // empty QString here, and text() passes that on after fill.
    if (!t)
        return {};
    return language == Language::English ? QString::fromUtf8(t)
                                         : QCoreApplication::translate("BrokerText", t);
}

// Holds both the MQTT 5 reason codes from 0x80 upward and the 3.1.1 CONNACK codes 1 to 5. The two
// ranges do not overlap, so a single search by code cannot match the wrong kind.
struct ReasonRow
{
    int code;
    Words words;
};

// clang-format off
// The broker's reason codes: MQTT 5's, then MQTT 3.1.1's CONNACK return codes.
constexpr ReasonRow reasons[] = {
    {0x80, {"Unspecified error", QT_TRANSLATE_NOOP("BrokerText", "未说明的错误")}},
    {0x81, {"Malformed Packet", QT_TRANSLATE_NOOP("BrokerText", "报文格式错误")}},
    {0x82, {"Protocol Error", QT_TRANSLATE_NOOP("BrokerText", "协议错误")}},
    {0x83, {"Implementation specific error", QT_TRANSLATE_NOOP("BrokerText", "代理服务器自身的错误")}},
    {0x84, {"Unsupported Protocol Version", QT_TRANSLATE_NOOP("BrokerText", "不支持的协议版本")}},
    {0x85, {"Client Identifier not valid", QT_TRANSLATE_NOOP("BrokerText", "客户端 ID 无效")}},
    {0x86, {"Bad User Name or Password", QT_TRANSLATE_NOOP("BrokerText", "用户名或密码错误")}},
    {0x87, {"Not authorized", QT_TRANSLATE_NOOP("BrokerText", "未获授权")}},
    {0x88, {"Server unavailable", QT_TRANSLATE_NOOP("BrokerText", "服务器不可用")}},
    {0x89, {"Server busy", QT_TRANSLATE_NOOP("BrokerText", "服务器忙")}},
    {0x8A, {"Banned", QT_TRANSLATE_NOOP("BrokerText", "已被禁止连接")}},
    {0x8B, {"Server shutting down", QT_TRANSLATE_NOOP("BrokerText", "服务器正在关闭")}},
    {0x8C, {"Bad authentication method", QT_TRANSLATE_NOOP("BrokerText", "认证方式错误")}},
    {0x8D, {"Keep Alive timeout", QT_TRANSLATE_NOOP("BrokerText", "保活超时")}},
    {0x8E, {"Session taken over", QT_TRANSLATE_NOOP("BrokerText", "会话被另一个客户端接管")}},
    {0x8F, {"Topic Filter invalid", QT_TRANSLATE_NOOP("BrokerText", "主题过滤器无效")}},
    {0x90, {"Topic Name invalid", QT_TRANSLATE_NOOP("BrokerText", "主题名无效")}},
    {0x91, {"Packet Identifier in use", QT_TRANSLATE_NOOP("BrokerText", "报文标识符已被占用")}},
    {0x92, {"Packet Identifier not found", QT_TRANSLATE_NOOP("BrokerText", "报文标识符不存在")}},
    {0x93, {"Receive Maximum exceeded", QT_TRANSLATE_NOOP("BrokerText", "超出接收上限")}},
    {0x94, {"Topic Alias invalid", QT_TRANSLATE_NOOP("BrokerText", "主题别名无效")}},
    {0x95, {"Packet too large", QT_TRANSLATE_NOOP("BrokerText", "报文过大")}},
    {0x96, {"Message rate too high", QT_TRANSLATE_NOOP("BrokerText", "消息速率过高")}},
    {0x97, {"Quota exceeded", QT_TRANSLATE_NOOP("BrokerText", "超出配额")}},
    {0x98, {"Administrative action", QT_TRANSLATE_NOOP("BrokerText", "管理员的操作")}},
    {0x99, {"Payload format invalid", QT_TRANSLATE_NOOP("BrokerText", "载荷格式无效")}},
    {0x9A, {"Retain not supported", QT_TRANSLATE_NOOP("BrokerText", "不支持保留消息")}},
    {0x9B, {"QoS not supported", QT_TRANSLATE_NOOP("BrokerText", "不支持该 QoS")}},
    {0x9C, {"Use another server", QT_TRANSLATE_NOOP("BrokerText", "请改用另一台服务器")}},
    {0x9D, {"Server moved", QT_TRANSLATE_NOOP("BrokerText", "服务器已迁移")}},
    {0x9E, {"Shared Subscriptions not supported", QT_TRANSLATE_NOOP("BrokerText", "不支持共享订阅")}},
    {0x9F, {"Connection rate exceeded", QT_TRANSLATE_NOOP("BrokerText", "连接过于频繁")}},
    {0xA0, {"Maximum connect time", QT_TRANSLATE_NOOP("BrokerText", "超过最长连接时间")}},
    {0xA1, {"Subscription Identifiers not supported", QT_TRANSLATE_NOOP("BrokerText", "不支持订阅标识符")}},
    {0xA2, {"Wildcard Subscriptions not supported", QT_TRANSLATE_NOOP("BrokerText", "不支持通配符订阅")}},
    {1, {"Connection Refused: unacceptable protocol version", QT_TRANSLATE_NOOP("BrokerText", "拒绝连接：协议版本不被接受")}},
    {2, {"Connection Refused: identifier rejected", QT_TRANSLATE_NOOP("BrokerText", "拒绝连接：客户端 ID 被拒绝")}},
    {3, {"Connection Refused: broker unavailable", QT_TRANSLATE_NOOP("BrokerText", "拒绝连接：代理服务器不可用")}},
    {4, {"Connection Refused: bad user name or password", QT_TRANSLATE_NOOP("BrokerText", "拒绝连接：用户名或密码错误")}},
    {5, {"Connection Refused: not authorised", QT_TRANSLATE_NOOP("BrokerText", "拒绝连接：未获授权")}},
};

// The system's errors a connection meets most, in words of their own; any other in the
// system's words.
struct NetworkRow
{
    int error;
    Words words;
};
// Matched by errno value against Failure::systemError. EHOSTUNREACH and ENETUNREACH share one
// Chinese text, so a Chinese reader sees both the same way.
constexpr NetworkRow networkErrors[] = {
    {ECONNREFUSED, {"Connection refused", QT_TRANSLATE_NOOP("BrokerText", "连接被拒绝（代理服务器没有运行，或端口不对）")}},
    {ETIMEDOUT, {"Connection timed out", QT_TRANSLATE_NOOP("BrokerText", "连接超时")}},
    {EHOSTUNREACH, {"No route to host", QT_TRANSLATE_NOOP("BrokerText", "网络不通")}},
    {ENETUNREACH, {"Network is unreachable", QT_TRANSLATE_NOOP("BrokerText", "网络不通")}},
    {ECONNRESET, {"Connection reset by peer", QT_TRANSLATE_NOOP("BrokerText", "连接被重置")}},
};

// The TLS failures met most, known by the TLS library's words (which carry no code): a reason
// of their own in Chinese, the library's words after it as a detail. The first row whose
// words are among the library's wins.
struct TlsRow
{
    const char *libraryWords;
    const char *chinese;
};
// Matching is by substring and the first hit wins, so the order counts. For example, library words
// that hold both "certificate has expired" and "certificate verify failed" get the expired reason,
// because that row comes first.
constexpr TlsRow tlsFailures[] = {
    {"host name verification failed", QT_TRANSLATE_NOOP("BrokerText", "代理服务器的证书不是为这个主机名签发的（请用证书上的主机名连接）")},
    {"hostname mismatch", QT_TRANSLATE_NOOP("BrokerText", "代理服务器的证书不是为这个主机名签发的（请用证书上的主机名连接）")},
    {"certificate has expired", QT_TRANSLATE_NOOP("BrokerText", "证书已过期")},
    {"certificate expired", QT_TRANSLATE_NOOP("BrokerText", "证书已过期")},
    {"certificate is not yet valid", QT_TRANSLATE_NOOP("BrokerText", "证书尚未生效（请检查两台机器的时钟）")},
    {"certificate verify failed", QT_TRANSLATE_NOOP("BrokerText", "代理服务器的证书不受信任（它不是由所给的 CA 证书签发的，或已过期；请检查 CA 证书）")},
    {"certificate required", QT_TRANSLATE_NOOP("BrokerText", "代理服务器要求客户端证书（请给出证书和私钥）")},
    {"unknown ca", QT_TRANSLATE_NOOP("BrokerText", "代理服务器不信任这个客户端证书")},
    {"bad certificate", QT_TRANSLATE_NOOP("BrokerText", "代理服务器不接受这个客户端证书")},
    {"unexpected eof", QT_TRANSLATE_NOOP("BrokerText", "代理服务器在握手中途断开了连接（该端口可能不使用 TLS，或代理服务器拒绝了这个客户端）")},
    {"wrong version number", QT_TRANSLATE_NOOP("BrokerText", "该端口上的服务不使用 TLS（请检查端口，或不用 TLS 连接）")},
    {"packet length too long", QT_TRANSLATE_NOOP("BrokerText", "该端口上的服务不使用 TLS（请检查端口，或不用 TLS 连接）")},
    {"handshake failure", QT_TRANSLATE_NOOP("BrokerText", "代理服务器拒绝了 TLS 握手（双方没有共同支持的加密方式或协议版本）")},
};

QString tlsWords(const QString &libraryWords, Language language)
{
    // Only the copy that is shown is escaped; the matching below runs on the library's own
    // unescaped words.
    const QString detail = escapeOutsideText(libraryWords);
    // English skips the table: "TLS failed: " followed by the library's words, whatever they say.
    if (language == Language::English)
        return QStringLiteral("TLS failed: %1").arg(detail);
    for (const TlsRow &row : tlsFailures) {
        if (libraryWords.contains(QLatin1String(row.libraryWords), Qt::CaseInsensitive))
            return QCoreApplication::translate("BrokerText", "TLS 握手失败：%1。详细信息：%2")
                .arg(QCoreApplication::translate("BrokerText", row.chinese), detail);
    }
    // When no row's words are found, the generic handshake text carries the library detail alone.
    return QCoreApplication::translate("BrokerText", "TLS 握手失败。详细信息：%1").arg(detail);
}

// What %1 stands for in a failure row: {words} in its texts.
enum class Detail { None, Seconds, Reason, LibraryWords, SystemError };

struct FailureRow
{
    FailureKind kind;
    bool withCode; // the row for a failure with a code (other than 0); the next one without
    Detail detail;
    Words words;
};
// Rows are looked up by kind, in order. A kind with two rows must list its withCode row first,
// because a row without a code matches a failure with a code as well. The Chinese NoConnack text
// has no {words}, so the seconds appear only in English.
constexpr FailureRow failures[] = {
    {FailureKind::NameLookup, false, Detail::None,
     {"the host name cannot be looked up", QT_TRANSLATE_NOOP("BrokerText", "无法解析主机名")}},
    {FailureKind::ClientCertificateWanted, false, Detail::None,
     {"TLS failed: the broker ended the connection before accepting it (it may want a client certificate: --cert and --key)",
      QT_TRANSLATE_NOOP("BrokerText", "TLS 握手失败：代理服务器在接受连接前断开了它（它可能要求客户端证书：--cert 和 --key）")}},
    {FailureKind::NoAnswer, false, Detail::Seconds,
     {"the broker stopped answering (no answer to the keep-alive within {words} s)",
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器不再应答（{words} 秒内没有应答保活请求）")}},
    {FailureKind::NoConnack, false, Detail::Seconds,
     {"the broker took the connection but did not answer its CONNECT within {words} s (not an MQTT broker at this port, or one overloaded)",
      QT_TRANSLATE_NOOP("BrokerText", "对方接受了网络连接，却没有应答 MQTT 连接请求（该端口上可能不是 MQTT 代理服务器，或者它负载过重）")}},
    {FailureKind::Closed, false, Detail::None,
     {"the connection was closed", QT_TRANSLATE_NOOP("BrokerText", "连接已关闭")}},
    {FailureKind::ClosedByBroker, false, Detail::Reason,
     {"the broker closed the connection: {words}", QT_TRANSLATE_NOOP("BrokerText", "代理服务器关闭了连接（{words}）")}},
    {FailureKind::SameClientId, true, Detail::None,
     {"another client connected with this client ID (a second bridge with the same --id?)",
      QT_TRANSLATE_NOOP("BrokerText", "另一个客户端在使用同一个客户端 ID（同一个 --id 的第二个 relay-mqtt？）")}},
    {FailureKind::SameClientId, false, Detail::None,
     {"the broker keeps closing the connection right after accepting it; another client may be using this client ID (a second bridge with the same --id?)",
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器每次接受连接后随即关闭它：可能另一个客户端在使用同一个客户端 ID（同一个 --id 的第二个 relay-mqtt？）")}},
    {FailureKind::Refused, false, Detail::Reason,
     {"refused: {words}", QT_TRANSLATE_NOOP("BrokerText", "代理服务器暂时拒绝连接（{words}）")}},
    {FailureKind::TlsFiles, false, Detail::SystemError,
     {"the TLS files cannot be used{words}", QT_TRANSLATE_NOOP("BrokerText", "TLS 文件无法使用{words}")}},
    {FailureKind::Settings, false, Detail::None,
     {"the host, port or credentials cannot be used", QT_TRANSLATE_NOOP("BrokerText", "主机名、端口或用户凭据无法使用")}},
    {FailureKind::Other, false, Detail::LibraryWords, {"{words}", "{words}"}},
};

// {broker} and the like stand for Args' values.
struct Row
{
    Kind kind;
    Words words;
};
// One row per Kind, searched by text(). Only RefusedForGood's English text uses {user}. The
// literal %c in the relayclient topics is no {name}, so fill leaves it as it is.
constexpr Row rows[] = {
    {Kind::Unreachable,
     {"cannot reach the broker {broker}: {words}",
      QT_TRANSLATE_NOOP("BrokerText", "无法连接代理服务器 {broker}（{words}）。\n经代理服务器的开发板暂不列出；连接恢复后会自动出现。请检查网络和代理服务器。")}},
    {Kind::Lost,
     {"lost the broker {broker}: {words}",
      QT_TRANSLATE_NOOP("BrokerText", "与代理服务器 {broker} 的连接已断开（{words}）。\n经代理服务器的开发板暂不列出；连接恢复后会自动出现。请检查网络和代理服务器。")}},
    {Kind::RefusedForGood,
     {"the broker {broker} refused the connection{user}: {words}",
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器 {broker} 拒绝了连接：{words}\n请检查 --username 和 --password-file（或证书），然后重新启动本程序。")}},
    {Kind::CannotStart,
     {"cannot connect to the broker {broker}: {words}",
      QT_TRANSLATE_NOOP("BrokerText", "无法连接代理服务器 {broker}：{words}")}},
    {Kind::NotConnected,
     {"lost the broker {broker}",
      QT_TRANSLATE_NOOP("BrokerText", "未连接到代理服务器 {broker}：请检查网络和代理服务器，稍后再打开。")}},
    {Kind::LostBeforeCommand,
     {"lost the broker {broker} before the command went out", nullptr}},
    {Kind::LostWhileCommandWaits,
     {"board {board}: lost the broker {broker} while the command waited for its bridge's answer; the bridge may still carry it out: the board's state tells (relayctl --broker ADDRESS boards) once the broker is back",
      QT_TRANSLATE_NOOP("BrokerText", "与代理服务器 {broker} 的连接在等待 relay-mqtt 确认时断开：该指令仍可能被执行。请在连接恢复后查看开发板的状态，再决定是否重新发送。")}},
    {Kind::OfflineWhileCommandWaits,
     {"board {board} went offline while the command waited for its bridge's answer (its relay-mqtt ended or lost the port, or the broker is going away); it may or may not carry the command out: the board's state tells (relayctl --broker ADDRESS boards) once it is back", nullptr}},
    {Kind::PublishDenied,
     {"the broker {broker} does not take {topic} from this user: {words}; check its access list",
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器 {broker} 不接受本用户发往 {topic} 的消息（{words}）：请检查代理服务器的访问控制列表。")}},
    {Kind::SubscriptionDenied,
     {"the broker {broker} does not let this user read {topic}: {words}; check its access list",
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器 {broker} 不允许本用户读取 {topic}（{words}）：请检查代理服务器的访问控制列表。")}},
    {Kind::OwnCornerDenied,
     {"the broker {broker} does not take this client's own message on {topic}: {words}; its access list must let every client write to relayclient/%c/# (see the example in docs/bridges.md)",
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器 {broker} 不接受本客户端发往 {topic} 的消息（{words}），因此无法列出经代理服务器的开发板：它的访问控制列表必须允许每个客户端写入和读取 relayclient/%c/#（参见 docs/bridges.md 中的示例）。")}},
    {Kind::BridgePublishDenied,
     {"the broker does not take {topic} from this client: {words}; check its access list", nullptr}},
    {Kind::BridgeSubscriptionDenied,
     {"the broker does not grant the subscription to {topic}: {words}; check its access list", nullptr}},
    {Kind::OwnMessageNotBack,
     {"the broker {broker} did not hand back this client's own message on {topic} within {number} s: its access list must let every client write to relayclient/%c/# (see the example in docs/bridges.md)", nullptr}},
    {Kind::ConnackLate,
     {"the broker {broker} took the connection but did not answer its CONNECT within {number} s (not an MQTT broker at this port, or one overloaded); check the address", nullptr}},
    {Kind::SubscriptionsLate,
     {"the broker {broker} did not acknowledge the subscriptions within {number} s; check that it is not overloaded", nullptr}},
    {Kind::BrokerSilent,
     {"the broker {broker} did not answer within {number} s; check the address and that it runs", nullptr}},
    {Kind::BoardNotKnown,
     {"board {board} is not known to the broker {broker}: no relay-mqtt announced it there within {number} ms; check the ID (relayctl --broker ADDRESS boards lists them). A board whose topics a bridge between brokers renames cannot be reached (its answer topic travels inside the request)",
      nullptr}},
    {Kind::BoardGone,
     {nullptr,
      QT_TRANSLATE_NOOP("BrokerText", "代理服务器上已没有开发板 {board}：它的 relay-mqtt 已停止或改了名称。请从列表中重新选择。")}},
    {Kind::BoardOffline,
     {"board {board} is offline: its relay-mqtt has no port open or has ended; check it and the adapter on that machine",
      QT_TRANSLATE_NOOP("BrokerText", "开发板 {board} 已离线：它的 relay-mqtt 没有打开串口。请检查那台机器上的 relay-mqtt 和串口适配器，待它在线后再打开。")}},
    {Kind::BoardWentOffline,
     {"board {board} went offline: its relay-mqtt lost the port or ended; check it on that machine", nullptr}},
    {Kind::BoardOfflineBecause,
     {"board {board} is offline: {outside}; check the adapter on the bridge's machine",
      QT_TRANSLATE_NOOP("BrokerText", "指令未能写入：开发板已离线（它的 relay-mqtt 没有打开串口）。请检查那台机器上的串口适配器后再发送。")}},
    {Kind::BridgeUnheard,
     {"board {board}: its relay-mqtt did not answer a probe within {number} ms: it is stopped or overloaded, older than this relayctl, or the brokers between here and there do not carry relayclient/# both ways; nothing was sent",
      QT_TRANSLATE_NOOP("BrokerText", "开发板 {board} 的 relay-mqtt 没有应答（它已停止或过载、版本比本程序旧，或者两个代理服务器之间的桥接没有双向转发 relayclient/#）。没有发送任何指令。请检查那台机器上的 relay-mqtt 和代理服务器的桥接设置。")}},
    {Kind::CommandUnconfirmed,
     {"board {board}: its relay-mqtt did not answer within {number} ms (stopped, overloaded, or the answer was lost on the way); it carries out no request it sees later, but it may have written this one just before: the board's state tells (relayctl --broker ADDRESS boards); check relay-mqtt on that machine",
      QT_TRANSLATE_NOOP("BrokerText", "指令可能未被写入：relay-mqtt 没有及时确认。请检查它是否在运行，以及两台机器的时钟是否一致，然后再发送。")}},
    {Kind::CommandExpired,
     {"board {board}: {outside}",
      QT_TRANSLATE_NOOP("BrokerText", "指令未被写入：它在 relay-mqtt 那里等待（例如等待互锁的死区时间）期间已过期。请检查两台机器的时钟是否一致，然后再发送。（relay-mqtt：{outside}）")}},
    {Kind::BridgeLineFailed,
     {"board {board}: the bridge did not write the command: {outside}",
      QT_TRANSLATE_NOOP("BrokerText", "指令未能写入串口：relay-mqtt 写串口失败，请检查那台机器上的串口适配器后再发送。")}},
    {Kind::BridgeRefused,
     {"board {board}: the bridge did not write the command: {outside}",
      QT_TRANSLATE_NOOP("BrokerText", "指令未能写入：relay-mqtt 拒绝了该指令。请查看它的日志。")}},
    {Kind::BridgeBusy,
     {"board {board}: the bridge did not write the command: {outside}",
      QT_TRANSLATE_NOOP("BrokerText", "指令未能写入：串口线路正忙（指令发得太快）。请稍后再发送。")}},
    {Kind::BridgeInterlock,
     {"board {board}: the bridge refused the command: {outside}; switch on one channel of the group at a time",
      QT_TRANSLATE_NOOP("BrokerText", "指令未能写入：它会同时吸合 relay-mqtt 设为互锁的通道（例如电机的两个方向），已被拒绝，什么也没有发送。请一次只吸合互锁组中的一个通道；切换时 relay-mqtt 会先释放另一个。")}},
    {Kind::Interrupted, {"board {board}: interrupted before the bridge answered", nullptr}},
};
// clang-format on

// Puts the values in for {name}, in one pass: a value is never read as a name itself.
QString fill(const QString &text, const QHash<QString, QString> &values)
{
    // Only lower-case ASCII letters make a name; braces around anything else are copied as plain
    // text.
    static const QRegularExpression name(QStringLiteral("\\{([a-z]+)\\}"));
    QString out;
    qsizetype at = 0;
    for (auto it = name.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Copies the stretch between the previous placeholder and this one.
        out += QStringView(text).mid(at, m.capturedStart() - at);
        const auto value = values.constFind(m.captured(1));
        // A name with no value keeps its braces. For example, fill("{broker} {foo}", {broker:
        // "x{board}"}) gives "x{board} {foo}", and the inserted {board} is not expanded.
        out += value != values.constEnd() ? *value : m.captured(0);
        at = m.capturedEnd();
    }
    // The tail after the last placeholder; a text with no placeholder is copied whole.
    out += QStringView(text).mid(at);
    return out;
}

} // namespace

QString reasonWords(int code, Language language)
{
    // Linear search of the combined table; both code ranges share it.
    for (const ReasonRow &row : reasons) {
        if (row.code == code)
            return pick(row.words, language);
    }
    // An unknown code is shown in hex, zero-padded to at least two digits, in lower case: 0xA5
    // gives "reason code 0xa5" and 7 gives "reason code 0x07".
    return language == Language::English
        ? QStringLiteral("reason code 0x%1").arg(code, 2, 16, QLatin1Char('0'))
        : QCoreApplication::translate("BrokerText", "原因代码 0x%1")
              .arg(code, 2, 16, QLatin1Char('0'));
}

QString failureWords(const MqttClient::Failure &f, Language language)
{
    if (f.kind == FailureKind::Network) {
        // Network failures try the errno rows first and return their own words on a match.
        for (const NetworkRow &row : networkErrors) {
            if (row.error == f.systemError)
                return pick(row.words, language);
        }
        // Any other errno uses the system's message through strerror, decoded from the local 8-bit
        // encoding. The Chinese text puts the errno number first and the system message after it
        // in parentheses.
        const QString system = QString::fromLocal8Bit(std::strerror(f.systemError));
        return language == Language::English
            ? system
            : QCoreApplication::translate("BrokerText", "网络错误 %1（%2）")
                  .arg(f.systemError)
                  .arg(system);
    }
    // TLS failures carry no code, so their words come from the library text in f.detail, through
    // tlsWords.
    if (f.kind == FailureKind::Tls)
        return tlsWords(f.detail, language);
    // Something at the port that is no MQTT broker (a web server) answers with what the
    // library cannot read as MQTT.
    if (f.kind == FailureKind::Other && f.code == MOSQ_ERR_PROTOCOL)
        return pick(
            {"the other side does not answer in MQTT (is it an MQTT broker at this port?)",
             QT_TRANSLATE_NOOP("BrokerText",
                               "对方没有按 MQTT 协议应答（该端口上可能不是 MQTT 代理服务器）")},
            language);
    // Rows are taken in order, and a withCode row is skipped when the failure has code 0. Example:
    // SameClientId with code 0x8E takes the first SameClientId row; with code 0 that row is
    // skipped and the next one, without a code, matches.
    for (const FailureRow &row : failures) {
        if (row.kind != f.kind || (row.withCode && f.code == 0))
            continue;
        QString words;
        switch (row.detail) {
        case Detail::None:
            break;
        case Detail::Seconds:
            // With seconds = 10, the English NoAnswer text reads "no answer to the keep-alive
            // within 10 s".
            words = QString::number(f.seconds);
            break;
        case Detail::Reason:
            // The reason is read in the same language. For example, Refused with code 0x87 in
            // English becomes "refused: Not authorized".
            words = reasonWords(f.code, language);
            break;
        case Detail::LibraryWords:
            // Library words from outside the program are escaped before they go into the text.
            words = escapeOutsideText(f.detail);
            break;
        case Detail::SystemError:
            // With systemError 0, words stays empty and the text ends at "cannot be used".
            // Otherwise English adds ": " and the system message, and Chinese puts the message in
            // full-width parentheses.
            if (f.systemError != 0)
                words = (language == Language::English ? QStringLiteral(": %1")
                                                       : QStringLiteral("（%1）"))
                            .arg(QString::fromLocal8Bit(std::strerror(f.systemError)));
            break;
        }
        // Only {words} is supplied here; any other brace name in a failure text is left as it is.
        return fill(pick(row.words, language), {{QStringLiteral("words"), words}});
    }
    // A kind with no row (none of Network, Tls or a listed kind) falls back to the library's
    // escaped detail alone.
    return escapeOutsideText(f.detail);
}

QString text(Kind kind, Language language, const Args &args)
{
    // The first row of the kind wins; each Kind has one row.
    for (const Row &row : rows) {
        if (row.kind != kind)
            continue;
        // The user part is set only for English with a non-empty user, for example " of user
        // NAME". Chinese, or an empty user, gives nothing, so {user} disappears.
        const QString user = args.user.isEmpty() || language != Language::English
            ? QString()
            : QStringLiteral(" of user %1").arg(escapeOutsideText(args.user));
        // Every string from Args is escaped except words, which goes in as given. number is always
        // formatted, even for rows that have no {number}.
        return fill(pick(row.words, language),
                    {{QStringLiteral("broker"), escapeOutsideText(args.broker)},
                     {QStringLiteral("board"), escapeOutsideText(args.board)},
                     {QStringLiteral("user"), user},
                     {QStringLiteral("topic"), escapeOutsideText(args.topic)},
                     {QStringLiteral("words"), args.words},
                     {QStringLiteral("outside"), escapeOutsideText(args.outside)},
                     {QStringLiteral("number"), QString::number(args.number)}});
    }
    // A kind with no row gives an empty text.
    return {};
}

} // namespace BrokerText
