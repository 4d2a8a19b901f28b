/*
 * Stands in for the process's write() so tests can make writes to one armed device take a few
 * bytes and then fail, and can record when a watched device's writes ran. A descriptor is matched
 * by reading its /proc link, compared with the canonical path stored by arm() or watch(). Atomics
 * carry the armed settings; mutexes guard the path strings and the record list.
 */
#include "failingwrites.h"
#include "descriptorpath.h"

#include <QFileInfo>

#include <ctime>
#include <vector>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex armedLock;
std::string armedPath; // the device's real path; empty while disarmed
std::atomic<bool> armed {false};
std::atomic<int> failError {0};
std::atomic<int> failuresLeft {0}; // -1: every write
std::atomic<int> attemptCount {0};
std::atomic<int> failedCount {0};
std::atomic<int> bytesAllowed {0}; // taken before the writes fail

std::mutex watchLock;
std::string watchedPath; // empty: none
std::vector<FailingWrites::Write> watched;

using WriteCall = ssize_t (*)(int, const void *, size_t);

qint64 nowUs()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool isWatchedDevice(int fd)
{
    std::lock_guard lock(watchLock);
    return !watchedPath.empty() && watchedPath == descriptorPath(fd);
}

WriteCall realWrite()
{
    // RTLD_NEXT finds the next definition of write after this one, the C library's; the static
    // local looks it up only once.
    static const auto call = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
    return call;
}

bool isArmedDevice(int fd)
{
    const std::string path = descriptorPath(fd);
    std::lock_guard lock(armedLock);
    return !path.empty() && armedPath == path;
}

} // namespace

// The process's write(): everything but the armed device goes straight through.
extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    // Descriptors 0 to 2 skip the /proc lookup.
    if (armed.load() && fd > 2 && isArmedDevice(fd)) {
        ++attemptCount;
        // Allowed bytes are spent first: after armAfter(path, 3, EIO), a 5-byte write passes 3
        // bytes and returns 3, and the next write fails.
        if (const int allowed = bytesAllowed.load(); allowed > 0) {
            const size_t n = std::min(size, size_t(allowed));
            bytesAllowed -= int(n);
            return realWrite()(fd, data, n);
        }
        int left = failuresLeft.load();
        while (left != 0) {
            // A negative count never decreases. A failed exchange reloads `left`; if another
            // thread brought it to 0, the loop ends and the write passes through.
            if (left < 0 || failuresLeft.compare_exchange_weak(left, left - 1)) {
                ++failedCount;
                if (failError.load() == 0)
                    return 0;
                errno = failError.load();
                return -1;
            }
        }
    }
    if (fd <= 2 || !isWatchedDevice(fd))
        return realWrite()(fd, data, size);
    // The times bracket only the real call, so a watched write's span is what the system took.
    const qint64 begin = nowUs();
    const ssize_t n = realWrite()(fd, data, size);
    const qint64 end = nowUs();
    if (n > 0) {
        std::lock_guard lock(watchLock);
        watched.push_back({begin, end, QByteArray(static_cast<const char *>(data), qsizetype(n))});
    }
    return n;
}

namespace FailingWrites {

void arm(const QString &devicePath, int error, int failures)
{
    {
        std::lock_guard lock(armedLock);
        // Canonical path, so a symlinked device name matches the resolved /proc link target.
        armedPath = QFileInfo(devicePath).canonicalFilePath().toStdString();
    }
    failError = error;
    failuresLeft = failures;
    bytesAllowed = 0;
    attemptCount = 0;
    failedCount = 0;
    armed = true;
}

void armAfter(const QString &devicePath, int bytes, int error, int failures)
{
    arm(devicePath, error, failures);
    bytesAllowed = bytes;
}

void disarm()
{
    armed = false;
    failuresLeft = 0;
}

int attempts()
{
    return attemptCount.load();
}

int failed()
{
    return failedCount.load();
}

void watch(const QString &devicePath)
{
    std::lock_guard lock(watchLock);
    watchedPath = QFileInfo(devicePath).canonicalFilePath().toStdString();
    // Records from the previous watch are dropped.
    watched.clear();
}

std::vector<Write> writes()
{
    std::lock_guard lock(watchLock);
    return watched;
}

} // namespace FailingWrites
