/*
 * Builds the environment that makes a program under test log its serial writes, parses that log
 * into timed writes replayed through a relay board model, and measures gaps between relay
 * switchings.
 */
#include "writelog.h"

#include <QFile>

#include "relayboardmodel.h"

QProcessEnvironment writeLogEnvironment(const QString &preload, const QString &device,
                                        const QString &logPath, QProcessEnvironment base)
{
    base.insert(QStringLiteral("LD_PRELOAD"), preload);
    base.insert(QStringLiteral("RELAY_TEST_FAILING_DEVICE"), device);
    base.insert(QStringLiteral("RELAY_TEST_WRITE_LOG"), logPath);
    // Under AddressSanitizer the preloaded library comes before its runtime: allowed here.
    base.insert(QStringLiteral("ASAN_OPTIONS"),
                base.value(QStringLiteral("ASAN_OPTIONS"))
                    + QStringLiteral(":verify_asan_link_order=0"));
    return base;
}

std::vector<LineWrite> readWriteLog(const QString &logPath)
{
    std::vector<LineWrite> writes;
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return writes;
    // One model serves the whole log, so each write's relay state builds on every write before it.
    RelayBoardModel board;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Lines that are not exactly begin, end and hex bytes, such as the empty one after a final
        // newline, are skipped.
        if (fields.size() != 3)
            continue;
        LineWrite w {fields[0].toLongLong(), fields[1].toLongLong(), QByteArray::fromHex(fields[2]),
                     0};
        for (const char b : std::as_const(w.bytes))
            board.receive(std::uint8_t(b), w.endUs / 1000);
        w.relaysAfter = board.relays();
        writes.push_back(std::move(w));
    }
    return writes;
}

qint64 quietBeforeLastSwitchOver(const std::vector<LineWrite> &writes, std::uint8_t on,
                                 std::uint8_t off)
{
    std::size_t onAt = writes.size();
    std::uint8_t before = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if ((writes[i].relaysAfter & on) == on && (before & on) != on)
            onAt = i;
        before = writes[i].relaysAfter;
    }
    if (onAt == writes.size())
        return -1;
    for (std::size_t i = onAt; i-- > 0;) {
        // Before the first write all relays are taken as set, so a first write that clears `off`
        // counts as its release.
        const std::uint8_t earlier = i > 0 ? writes[i - 1].relaysAfter : 0xFF;
        // Released means no bit of `off` is left where some was before; e.g. relays 0x01, 0x00,
        // 0x02 with off 0x01 and on 0x02 give write 2's begin minus write 1's end.
        if (!(writes[i].relaysAfter & off) && (earlier & off))
            return writes[onAt].beginUs - writes[i].endUs;
    }
    return -1;
}

qint64 lastRunOf(const std::vector<LineWrite> &writes, std::uint8_t channel)
{
    qint64 run = -1;
    std::uint8_t before = 0;
    qint64 onEnd = -1;
    for (const LineWrite &w : writes) {
        if ((w.relaysAfter & channel) && !(before & channel))
            onEnd = w.endUs;
        else if (!(w.relaysAfter & channel) && (before & channel) && onEnd >= 0)
            run = w.beginUs - onEnd;
        before = w.relaysAfter;
    }
    // A run still open at the end is not counted; the last completed one is returned.
    return run;
}
