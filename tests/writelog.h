#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <cstdint>
#include <vector>

// What a program under test wrote to its serial device, noted by the write() preloaded into it
// (failingwritespreload.cpp): each write() with when it began and ended on that program's own
// monotonic clock. A lower bound in time between two of its writes holds there whatever the
// far side of a pseudo-terminal, which a busy machine delivers late, makes of it.
struct LineWrite
{
    qint64 beginUs;
    qint64 endUs;
    QByteArray bytes;
    std::uint8_t relaysAfter; // the board's relays once it had them all
};

// The environment that preloads the noting write() (`preload`) into a program writing to
// `device`, with the notes in `logPath`.
QProcessEnvironment
writeLogEnvironment(const QString &preload, const QString &device, const QString &logPath,
                    QProcessEnvironment base = QProcessEnvironment::systemEnvironment());
std::vector<LineWrite> readWriteLog(const QString &logPath);

// The last write after which `on` were all energised, not having been before, and the last
// one before it after which `off` were released: from the end of the one to the beginning of
// the other is how long the line had neither (µs). -1 where there is no such pair.
qint64 quietBeforeLastSwitchOver(const std::vector<LineWrite> &writes, std::uint8_t on,
                                 std::uint8_t off);
// From the end of the last write that energised `channel` to the beginning of the next one that
// released it (µs); -1 where there is none.
qint64 lastRunOf(const std::vector<LineWrite> &writes, std::uint8_t channel);
