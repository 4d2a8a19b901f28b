#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Makes writes to one device fail for a while, as a flaky adapter driver does (EPROTO, ENOSPC,
// ENODEV for a moment, or a write that takes nothing). The test program's own write() stands
// in front of the C library's for every caller in the process, Qt's serial port library
// among them, so the code under test meets the fault however it writes. Only writes to the
// armed device are touched; each one made while armed is counted.
namespace FailingWrites {

// `error`: the errno each failing write sets, or 0 for a write that returns 0. `failures`:
// how many writes fail before they pass again; -1 for all of them until disarm().
void arm(const QString &devicePath, int error, int failures = -1);
// Armed as above, but the device takes the first `bytes` bytes written (a line whose far end
// stops reading in the middle of a command) before the writes fail.
void armAfter(const QString &devicePath, int bytes, int error, int failures = -1);
void disarm();
// Writes to the armed device since arm(), failed or not.
int attempts();
// Of those, the ones that failed.
int failed();

// The writes to one device that the system took, each with when the write() call began and
// ended (µs on the monotonic clock): a lower bound in time between two of them holds for the
// writer itself, whatever the far end of the line makes of it on a busy machine.
struct Write
{
    qint64 beginUs;
    qint64 endUs;
    QByteArray bytes;
};
void watch(const QString &devicePath);
std::vector<Write> writes();

} // namespace FailingWrites
