/*
 * Turns the relay bridge's command line into its options: declareBridgeOptions registers the
 * options and help text, and readBridgeOptions reads them back after parsing. readBridgeOptions
 * checks the port and the broker first, then hands the bridge settings to readNames (ID,
 * discovery) and readLoads (interlock groups, covers, dead time). Each step stops at its first bad
 * value with a usage error whose exit status is written to `status`, so one run reports one
 * problem.
 */
#include "bridgeoptions.h"

#include <QFileInfo>
#include <QSysInfo>

#include "boardcontract.h"
#include "outsidetext.h"

void declareBridgeOptions(CommandLine &cli)
{
    cli.setDescription(QStringLiteral(
        "Puts the relay board on an MQTT broker under relayboard/ID: chN/set (ON, OFF),\n"
        "chN/pulse (seconds 1..255, or PRESS), chN/pulse_length/set, refresh and command\n"
        "(the command's bytes, 0x15, or a request in JSON, answered) in; availability,\n"
        "state, bytes, reply, key and chN/pulse_length out; Home Assistant discovery. relayctl\n"
        "--broker and relay-console --broker drive the board through the broker."));
    cli.addPortOptions();
    // Only a flag; the waiting itself is done by whoever reads waitForPort.
    cli.addOption({QStringLiteral("wait")}, {},
                  QStringLiteral("a port that is missing or held at start is waited for (offline "
                                 "on the broker until it opens) instead of an error"));
    cli.addBrokerOptions();
    cli.addOption({QStringLiteral("id")}, QStringLiteral("ID"),
                  QStringLiteral("the board's name on the broker, 1..64 of a-z 0-9 _ -; default "
                                 "the host name and the Com name (or the device's name), e.g. "
                                 "bench3-com5"));
    cli.addOption({QStringLiteral("discovery-prefix")}, QStringLiteral("PREFIX"),
                  QStringLiteral("where Home Assistant's discovery messages go (default "
                                 "homeassistant)"));
    cli.addOption({QStringLiteral("no-discovery")}, {}, QStringLiteral("no discovery messages"));
    // Several groups come from repeating the option; readLoads keeps their channels disjoint from
    // each other and from the covers.
    cli.addOption({QStringLiteral("interlock")}, QStringLiteral("CH,CH[,CH...]"),
                  QStringLiteral("never energise two of these channels together (repeatable; a "
                                 "channel in one group at most): the others are released first, "
                                 "and one is energised only after the dead time"));
    cli.addOption({QStringLiteral("dead-time")}, QStringLiteral("MS"),
                  QStringLiteral("the pause between releasing one channel of a group and "
                                 "energising another, measured on the line (default %1; 0..%2)")
                      .arg(Interlock::defaultDeadTimeMs)
                      .arg(Interlock::maxDeadTimeMs));
    // Each cover's two channels become an interlock group of their own, which is why it counts
    // against the same one-group-per-channel rule.
    cli.addOption({QStringLiteral("cover")}, QStringLiteral("UP,DOWN[:SECONDS]"),
                  QStringLiteral("a motor with two directions (a blind, a shutter, a gate) on "
                                 "two channels: an interlocked group, and a cover in Home "
                                 "Assistant; SECONDS, its travel time 1..%1, adds positions (up "
                                 "to two covers)")
                      .arg(Cover::maxTravelSeconds));
    cli.addOption({QStringLiteral("verbose")}, {},
                  QStringLiteral("a log line for every key report and reply, every attempt to "
                                 "reach the broker and every look at a port it waits for"));
    // Busy gets no text of its own here; the OpenError line names 3 and 4 together.
    cli.setEpilogue(exitStatusHelp(
        {{ExitStatus::Done, QStringLiteral("stopped by a signal")},
         {ExitStatus::Usage, QStringLiteral("bad usage or a file that cannot be used")},
         {ExitStatus::Busy, {}},
         {ExitStatus::OpenError,
          QStringLiteral("any other failure to open the port (3 and 4 without --wait)")},
         {ExitStatus::BrokerRefused,
          QStringLiteral("the broker refused the credentials for good")}}));
}

namespace {

// The board's name on the broker, and where Home Assistant's discovery goes.
std::optional<ExitStatus> readNames(const CommandLine &cli, const CommandLine::Port &port,
                                    BridgeSettings *bridge)
{
    bridge->verbose = cli.isSet(QStringLiteral("verbose"));
    if (cli.isSet(QStringLiteral("id"))) {
        bridge->id = cli.value(QStringLiteral("id"));
        if (!BoardContract::isValidId(bridge->id))
            return cli.usageError(QStringLiteral("--id takes 1..64 of a-z 0-9 _ -"));
    } else {
        // A port given by number is named by its Com entry, a device by its file name alone, e.g.
        // /dev/ttyUSB0 gives ttyUSB0.
        const QString where = port.device.isEmpty() ? ComPorts::entryText(port.number)
                                                    : QFileInfo(port.device).fileName();
        bridge->id = BoardContract::defaultId(QSysInfo::machineHostName(), where);
    }
    const bool noDiscovery = cli.isSet(QStringLiteral("no-discovery"));
    if (noDiscovery && cli.isSet(QStringLiteral("discovery-prefix")))
        return cli.usageError(
            QStringLiteral("--discovery-prefix and --no-discovery exclude each other"));
    // With neither option the prefix keeps the value BridgeSettings already holds.
    if (noDiscovery)
        bridge->discoveryPrefix.clear();
    else if (cli.isSet(QStringLiteral("discovery-prefix")))
        bridge->discoveryPrefix = cli.value(QStringLiteral("discovery-prefix"));
    // An empty value given to --discovery-prefix is refused here too, as are the MQTT wildcards a
    // topic cannot hold.
    if (!noDiscovery
        && (bridge->discoveryPrefix.isEmpty() || bridge->discoveryPrefix.contains(QLatin1Char('+'))
            || bridge->discoveryPrefix.contains(QLatin1Char('#'))))
        return cli.usageError(QStringLiteral("--discovery-prefix takes a topic without + and #"));
    bridge->portName = port.name;
    return std::nullopt;
}

// "1,2", "CH1,ch2": the channels' bits, or nothing for anything else (a channel twice too).
std::optional<std::uint8_t> parseChannels(const QString &text)
{
    // Bit n-1 stands for channel n, the same layout as the board's state byte.
    std::uint8_t channels = 0;
    // An empty text or an empty item between commas fails toInt, so "", "1," and ",2" are all
    // refused.
    for (QString name : text.split(QLatin1Char(','))) {
        name = name.trimmed();
        if (name.startsWith(QLatin1String("ch"), Qt::CaseInsensitive))
            name = name.mid(2);
        bool ok = false;
        const int n = name.toInt(&ok);
        // The round trip through QString::number refuses "01", "+1" and " 1" (after trim, inner
        // text only); the last test refuses a channel given twice, e.g. "1,ch1".
        if (!ok || n < 1 || n > RelayState::channels || name != QString::number(n)
            || (channels & (1 << (n - 1))))
            return std::nullopt;
        channels |= std::uint8_t(1 << (n - 1));
    }
    return channels;
}

// The interlock groups, the dead time and the covers. A channel belongs to one group at most,
// a cover's two channels being one.
std::optional<ExitStatus> readLoads(const CommandLine &cli, BridgeSettings *bridge)
{
    // Channels already claimed by an earlier group or cover, across both options.
    std::uint8_t used = 0;
    // Records a group both in the used mask and in bridge->interlock; the first overlap ends the
    // whole read.
    const auto take = [&](std::uint8_t group, const QString &option) -> std::optional<ExitStatus> {
        if (group & used)
            return cli.usageError(QStringLiteral("%1: a channel belongs to one interlock group "
                                                 "or cover at most")
                                      .arg(option));
        used |= group;
        bridge->interlock << group;
        return std::nullopt;
    };
    for (const QString &text : cli.values(QStringLiteral("interlock"))) {
        const auto group = parseChannels(text);
        // x & (x - 1) clears the lowest set bit, so it is zero for a single channel: 0b0100 &
        // 0b0011 = 0 is refused, 0b0101 & 0b0100 = 0b0100 passes.
        if (!group || !(*group & (*group - 1)))
            return cli.usageError(QStringLiteral("--interlock takes two channels or more, "
                                                 "1..%1, e.g. --interlock 1,2")
                                      .arg(RelayState::channels));
        if (const auto failed = take(*group, QStringLiteral("--interlock")))
            return failed;
    }
    const QStringList covers = cli.values(QStringLiteral("cover"));
    // Each cover takes two channels, so a four-channel board holds two at most.
    if (covers.size() > RelayState::channels / 2)
        return cli.usageError(QStringLiteral("--cover: %1 at most on a board of %2 channels")
                                  .arg(RelayState::channels / 2)
                                  .arg(RelayState::channels));
    for (const QString &text : covers) {
        // "1,2:25" gives channels "1,2" and seconds "25"; without a colon the whole text is the
        // channel part.
        const QString channelsText = text.section(QLatin1Char(':'), 0, 0);
        const QStringList names = channelsText.split(QLatin1Char(','));
        const auto up = parseChannels(names.value(0));
        const auto down = parseChannels(names.value(1));
        Cover::Settings cover;
        // Each name holds no comma, so up and down are single bits; a missing second name is ""
        // from value(1) and fails. "1,2,3" fails on the size.
        bool ok = names.size() == 2 && up && down && *up != *down;
        // Without ":SECONDS" travelSeconds keeps the default of Cover::Settings.
        if (ok && text.contains(QLatin1Char(':'))) {
            const QString seconds = text.section(QLatin1Char(':'), 1);
            cover.travelSeconds = seconds.toInt(&ok);
            // Same strict round trip as the channels, so "025" or "25s" is refused.
            ok = ok && seconds == QString::number(cover.travelSeconds) && cover.travelSeconds >= 1
                && cover.travelSeconds <= Cover::maxTravelSeconds;
        }
        if (!ok)
            return cli.usageError(QStringLiteral("--cover takes UP,DOWN[:SECONDS]: two channels "
                                                 "1..%1 and a travel time of 1..%2 s, e.g. "
                                                 "--cover 1,2:25")
                                      .arg(RelayState::channels)
                                      .arg(Cover::maxTravelSeconds));
        // Turns each single bit back into a 0-based channel index, e.g. bit 0b0010 gives down = 1.
        for (int ch = 0; ch < RelayState::channels; ++ch) {
            if (*up & (1 << ch))
                cover.up = ch;
            if (*down & (1 << ch))
                cover.down = ch;
        }
        // Interlock groups are all taken before covers, so an overlap between the two is always
        // reported against --cover, whatever the command-line order.
        if (const auto failed = take(*up | *down, QStringLiteral("--cover")))
            return failed;
        bridge->covers << cover;
    }
    if (cli.isSet(QStringLiteral("dead-time"))) {
        bool ok = false;
        const QString text = cli.value(QStringLiteral("dead-time"));
        bridge->deadTimeMs = text.toInt(&ok);
        // The round trip refuses "+5" and "05"; the range check keeps 0 as a valid dead time.
        if (!ok || text != QString::number(bridge->deadTimeMs) || bridge->deadTimeMs < 0
            || bridge->deadTimeMs > Interlock::maxDeadTimeMs)
            return cli.usageError(QStringLiteral("--dead-time takes milliseconds, 0..%1")
                                      .arg(Interlock::maxDeadTimeMs));
    }
    return std::nullopt;
}

} // namespace

// Fills a BridgeOptions step by step; on nothing returned, *status holds the exit status to end
// with.
std::optional<BridgeOptions> readBridgeOptions(const CommandLine &cli, ExitStatus *status)
{
    // Every value goes through named options, so any positional argument is an error; it is
    // escaped before it is printed.
    if (!cli.positionalArguments().isEmpty()) {
        *status = cli.usageError(QStringLiteral("unexpected argument '%1'")
                                     .arg(escapeOutsideText(cli.positionalArguments().first())));
        return std::nullopt;
    }
    BridgeOptions o;
    // cli.port and cli.broker are handed `status` and return nothing on their own errors, which is
    // passed straight on.
    const auto port = cli.port(status);
    if (!port)
        return std::nullopt;
    // The port options parsed but neither --port nor --device was given, and the bridge needs one.
    if (!port->given()) {
        *status = cli.usageError(QStringLiteral("say which port: --port ComN or --device PATH"));
        return std::nullopt;
    }
    o.port = *port;
    o.waitForPort = cli.isSet(QStringLiteral("wait"));
    const auto broker = cli.broker(status);
    if (!broker)
        return std::nullopt;
    o.broker = *broker;
    // readNames needs the port to build the default ID, so it runs after the port is known.
    if (const auto failed = readNames(cli, o.port, &o.bridge)) {
        *status = *failed;
        return std::nullopt;
    }
    if (const auto failed = readLoads(cli, &o.bridge)) {
        *status = *failed;
        return std::nullopt;
    }
    return o;
}
