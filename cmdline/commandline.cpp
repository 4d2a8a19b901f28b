/*
 * Wraps QCommandLineParser to declare options with their help, parse the arguments, print help and
 * version, and turn the port and broker options into checked settings. Each addOption feeds both
 * the parser and m_declared, which helpText formats in declaration order; parse adds help and
 * version before parsing. Errors go through usageError, which prints through the replaceable
 * printer and returns ExitStatus::Usage; port and broker set the status and return nullopt when a
 * check fails. port, broker, isSet and value read the parser, so parse must have run first.
 */
#include "commandline.h"

#include <algorithm>
#include <cstdio>

#include "brokeroptions.h"
#include "outsidetext.h"
#include "version.h"

namespace {

// Help lines: the option at the left, its text from column 26, wrapped before column 80.
constexpr int helpColumn = 26;
constexpr int helpWidth = 79;

// Greedy word wrap: the text's first line goes beside the option when the left part ends before
// column 25, else on its own line. Example: "  --port ComN" is 13 characters, padded with 13
// spaces so the text starts at column 26.
QString wrapped(const QString &left, const QString &text)
{
    QString out = QStringLiteral("  ") + left;
    QString line;
    const auto flush = [&](bool first) {
        if (first && out.size() < helpColumn - 1)
            out += QString(helpColumn - out.size(), QLatin1Char(' '));
        else
            out += QLatin1Char('\n') + QString(helpColumn, QLatin1Char(' '));
        out += line;
        line.clear();
    };
    bool first = true;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Breaks when column 26 plus the line, a space and the word would pass 79; a word longer
        // than that still goes alone on its line, since an empty line never breaks.
        if (!line.isEmpty() && helpColumn + line.size() + 1 + word.size() > helpWidth) {
            flush(first);
            first = false;
        }
        // Words are joined by one space; SkipEmptyParts makes runs of spaces count as one.
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        flush(first);
    return out + QLatin1Char('\n');
}

// A usage form cut into the groups that stay on one line: "[--cert FILE --key FILE]" whole.
QStringList groups(const QString &form)
{
    QStringList out;
    QString group;
    // Nesting depth of [ and (: spaces inside brackets do not split. Example: "(--port ComN |
    // --device PATH) COMMAND [ARGS]" gives "(--port ComN | --device PATH)", "COMMAND" and
    // "[ARGS]".
    int depth = 0;
    for (const QChar c : form) {
        if (c == QLatin1Char('[') || c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(']') || c == QLatin1Char(')'))
            --depth;
        if (c == QLatin1Char(' ') && depth == 0) {
            if (!group.isEmpty())
                out << group;
            group.clear();
        } else {
            group += c;
        }
    }
    if (!group.isEmpty())
        out << group;
    return out;
}

} // namespace

CommandLine::CommandLine(QString program, QStringList synopsis)
    : m_program(std::move(program))
    , m_synopsis(std::move(synopsis))
    , m_print([](const QString &text) {
        // Flushed at once so the error line is out before the program ends; setPrinter can replace
        // this printer.
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    })
{
    // GNU conventions, as QCommandLineParser has them: --port=Com5 or --port Com5, -h, -V, "--"
    // ends the options; options may stand among the positional arguments.
}

// An empty valueName makes the option a flag that takes no value.
void CommandLine::addOption(const QStringList &names, const QString &valueName, const QString &help)
{
    // The parser wants the one-letter names first only for its own help, which is not used.
    m_parser.addOption(QCommandLineOption(names, help, valueName));
    // Kept in the order declared, which is the order helpText lists them.
    m_declared.append({names, valueName, help});
}

void CommandLine::addPortOptions()
{
    addOption({QStringLiteral("port")}, QStringLiteral("ComN"),
              QStringLiteral("the board's port, Com%1..Com%2: %3; the line is 9600 8N1")
                  .arg(ComPorts::first)
                  .arg(ComPorts::last)
                  .arg(ComPorts::tableText()));
    addOption({QStringLiteral("device")}, QStringLiteral("PATH"),
              QStringLiteral("this device instead of a Com port"));
}

namespace {

struct BrokerOption
{
    const char *name;
    const char *valueName;
    const char *help;
};

// clang-format off
constexpr BrokerOption brokerOptions[] = {
    {"broker", "ADDRESS",
     "HOST, HOST:PORT, [IPV6]:PORT, IPV6, mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS); "
     "default localhost, port 1883, or 8883 with TLS"},
    {"username", "NAME", "log in to the broker as NAME"},
    {"password-file", "FILE", "the password is the first line of FILE (never given on the command line)"},
    {"cafile", "FILE", "TLS, checking the broker's certificate against this CA (default with TLS: the system's CA store)"},
    {"cert", "FILE", "TLS with this client certificate, for a broker that asks for one"},
    {"key", "FILE", "the client certificate's key, without a pass phrase"},
};
// clang-format on

} // namespace

// Read from the same table as addBrokerOptions, so the check and the declarations always name the
// same options.
QStringList CommandLine::brokerOptionNames()
{
    QStringList names;
    for (const BrokerOption &o : brokerOptions)
        names << QLatin1String(o.name);
    return names;
}

void CommandLine::addBrokerOptions()
{
    for (const BrokerOption &o : brokerOptions)
        addOption({QLatin1String(o.name)}, QLatin1String(o.valueName), QLatin1String(o.help));
}

// True when any broker option is set, --broker itself included.
bool CommandLine::brokerOptionSet() const
{
    const QStringList names = brokerOptionNames();
    return std::any_of(names.begin(), names.end(),
                       [this](const QString &name) { return isSet(name); });
}

void CommandLine::addStandardOptions()
{
    // Guards a second parse from declaring help and version twice.
    if (m_standardAdded)
        return;
    m_standardAdded = true;
    addOption({QStringLiteral("help"), QStringLiteral("h")}, {}, QStringLiteral("this help"));
    addOption({QStringLiteral("version"), QStringLiteral("V")}, {}, QStringLiteral("the version"));
}

std::optional<ExitStatus> CommandLine::parse(const QStringList &arguments)
{
    addStandardOptions();
    if (!m_parser.parse(arguments)) {
        // An unknown option is named first, with one dash for a one-letter name and two otherwise,
        // escaped as outside text.
        const QStringList unknown = m_parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString &name = unknown.first();
            return usageError(
                QStringLiteral("unknown option '%1%2'")
                    .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"),
                         escapeOutsideText(name)));
        }
        // Otherwise the parser's own message, trailing period dropped and first letter lowered, to
        // fit "relayctl: ...; see relayctl --help".
        QString why = escapeOutsideText(m_parser.errorText());
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        if (!why.isEmpty())
            why[0] = why[0].toLower();
        return usageError(why);
    }
    // Help and version go straight to stdout, not through the printer, and end with Done.
    if (m_parser.isSet(QStringLiteral("help"))) {
        std::fputs(helpText().toLocal8Bit().constData(), stdout);
        return ExitStatus::Done;
    }
    if (m_parser.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qPrintable(m_program), RELAY_CONSOLE_VERSION);
        return ExitStatus::Done;
    }
    return std::nullopt;
}

QString CommandLine::helpText() const
{
    QString text;
    const QString usage = QStringLiteral("Usage: ");
    // Continuation indent: the width of "Usage: ", the program and a space. For relayctl that is
    // 16 columns; the line starts with 15 of them, and the joining space puts the group at column
    // 16.
    const QString indent(usage.size() + m_program.size() + 1, QLatin1Char(' '));
    for (const QString &form : m_synopsis) {
        QString line
            = (text.isEmpty() ? usage : QString(usage.size(), QLatin1Char(' '))) + m_program;
        for (const QString &group : groups(form)) {
            // Breaks only once the line holds a group beyond the program, so an over-long group
            // still follows the program name and no empty line is written.
            if (line.size() + 1 + group.size() > helpWidth && line.size() > indent.size()) {
                text += line + QLatin1Char('\n');
                line = indent.chopped(1);
            }
            line += QLatin1Char(' ') + group;
        }
        text += line + QLatin1Char('\n');
    }
    text += QString(usage.size(), QLatin1Char(' ')) + m_program
        + QStringLiteral(" -h | --help | -V | --version\n");
    if (!m_description.isEmpty())
        text += QLatin1Char('\n') + m_description + QLatin1Char('\n');
    text += QStringLiteral("\nOptions (--name VALUE or --name=VALUE; -- ends them):\n");
    for (const Declared &d : m_declared) {
        QStringList written;
        for (const QString &name : d.names)
            written << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        // The names are declared long name first, as {"help","h"}; reversed they read "-h,
        // --help".
        std::reverse(written.begin(), written.end()); // "-h, --help"
        QString left = written.join(QStringLiteral(", "));
        if (!d.valueName.isEmpty())
            left += QLatin1Char(' ') + d.valueName;
        text += wrapped(left, d.help);
    }
    if (!m_epilogue.isEmpty())
        text += QLatin1Char('\n') + m_epilogue + QLatin1Char('\n');
    return text;
}

void CommandLine::say(const QString &text) const
{
    m_print(m_program + QStringLiteral(": ") + text);
}

ExitStatus CommandLine::usageError(const QString &what) const
{
    // Every usage error ends pointing at --help and gives the Usage status.
    say(QStringLiteral("%1; see %2 --help").arg(what, m_program));
    return ExitStatus::Usage;
}

std::optional<CommandLine::Port> CommandLine::port(ExitStatus *status) const
{
    const QStringList ports = m_parser.values(QStringLiteral("port"));
    const QStringList devices = m_parser.values(QStringLiteral("device"));
    Port port;
    // Any two of these, a repeated --port included, are refused.
    if (ports.size() + devices.size() > 1) {
        *status = usageError(QStringLiteral("give one port only: --port ComN or --device PATH"));
        return std::nullopt;
    }
    if (!ports.isEmpty()) {
        port.number = ComPorts::numberFromName(ports.first());
        // numberFromName gives 0 for a name outside the table.
        if (port.number == 0) {
            *status = usageError(QStringLiteral("port '%1' is not one of Com1..Com16")
                                     .arg(escapeOutsideText(ports.first())));
            return std::nullopt;
        }
        port.map = ComPorts::device;
        port.name = QStringLiteral("%1 (%2)").arg(ComPorts::entryText(port.number),
                                                  ComPorts::device(port.number));
    } else if (!devices.isEmpty()) {
        if (devices.first().isEmpty()) {
            *status = usageError(QStringLiteral("--device needs a path"));
            return std::nullopt;
        }
        port.device = devices.first();
        // A device path is served as port 1: the map sends any number to the path, so the port
        // service opens it like a Com port.
        port.number = 1;
        port.map = [path = port.device](int) { return path; };
        port.name = escapeOutsideText(port.device);
    }
    return port;
}

std::optional<MqttSettings> CommandLine::broker(ExitStatus *status) const
{
    MqttSettings mqtt;
    const auto fail = [&](const QString &what) -> std::optional<MqttSettings> {
        *status = usageError(what);
        return std::nullopt;
    };
    // Any of these files asks for TLS, even with a host given without a scheme.
    const bool tlsFiles = isSet(QStringLiteral("cafile")) || isSet(QStringLiteral("cert"))
        || isSet(QStringLiteral("key"));
    if (isSet(QStringLiteral("broker"))) {
        const QString text = value(QStringLiteral("broker"));
        const auto address = parseBrokerAddress(text);
        if (!address)
            return fail(QStringLiteral("--broker '%1' is none of HOST, HOST:PORT, [IPV6]:PORT, "
                                       "IPV6, mqtt://HOST[:PORT], mqtts://HOST[:PORT] (PORT "
                                       "1..65535)")
                            .arg(escapeOutsideText(text)));
        mqtt.host = address->host;
        mqtt.port = address->port;
        mqtt.tls = address->tls;
        if (address->plainAsked && tlsFiles)
            return fail(QStringLiteral("mqtt:// is a plain connection; TLS options go with "
                                       "mqtts://"));
    }
    if (isSet(QStringLiteral("cert")) != isSet(QStringLiteral("key")))
        return fail(QStringLiteral("--cert and --key go together"));
    mqtt.caFile = value(QStringLiteral("cafile"));
    mqtt.certFile = value(QStringLiteral("cert"));
    mqtt.keyFile = value(QStringLiteral("key"));
    if (tlsFiles)
        mqtt.tls = true;
    // A port of 0 takes the default, chosen only after the TLS files have set tls: 8883 with TLS,
    // 1883 without.
    if (mqtt.port == 0)
        mqtt.port = mqtt.tls ? 8883 : 1883;
    // The password file needs a user name to go with it; a warning from reading it is printed but
    // does not fail.
    if (isSet(QStringLiteral("password-file")) && !isSet(QStringLiteral("username")))
        return fail(QStringLiteral("--password-file goes with --username"));
    mqtt.username = value(QStringLiteral("username"));
    if (isSet(QStringLiteral("password-file"))) {
        // From a file, so that it shows in no process list and no shell history.
        QString error, warning;
        if (!readPasswordFile(value(QStringLiteral("password-file")), &mqtt.password, &error,
                              &warning))
            return fail(error);
        if (!warning.isEmpty())
            say(warning);
    }
    // The certificate files are checked last, once TLS is settled.
    if (mqtt.tls) {
        if (const QString problem = tlsFilesProblem(mqtt.caFile, mqtt.certFile, mqtt.keyFile);
            !problem.isEmpty())
            return fail(problem);
    }
    return mqtt;
}
