// Preloaded into a program under test (LD_PRELOAD), as FailingWrites stands in front of the test
// program's own write(): the program's writes to one device fail while a file exists, the way a
// flaky adapter driver's do, and each of its writes to that device can be noted with when it
// began and ended, on the program's own monotonic clock. Set by the environment:
//   RELAY_TEST_FAILING_DEVICE  the device (any name of it)
//   RELAY_TEST_FAILING_ERRNO   the errno each failing write sets; 0 for a write that takes nothing
//   RELAY_TEST_FAILING_WHILE   the file whose existence makes the writes fail
//   RELAY_TEST_WRITE_LOG       a file each write to the device is noted in, a line each:
//                              "BEGIN_US END_US HEX" (HEX: the bytes the system took)
// The device and at least one of the others.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "descriptorpath.h"

namespace {

using WriteCall = ssize_t (*)(int, const void *, size_t);

struct Setting
{
    std::string device; // its real path
    int error = 0;
    std::string trigger; // empty: writes never fail
    int log = -1;
};

const Setting &setting()
{
    static const Setting s = [] {
        Setting s;
        const char *device = std::getenv("RELAY_TEST_FAILING_DEVICE");
        const char *error = std::getenv("RELAY_TEST_FAILING_ERRNO");
        const char *trigger = std::getenv("RELAY_TEST_FAILING_WHILE");
        const char *log = std::getenv("RELAY_TEST_WRITE_LOG");
        char real[PATH_MAX];
        if (!device || !::realpath(device, real))
            return s;
        s.device = real;
        if (error && trigger) {
            s.error = std::atoi(error);
            s.trigger = trigger;
        }
        if (log)
            s.log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        return s;
    }();
    return s;
}

long long nowUs()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

void note(WriteCall real, int log, long long begin, long long end, const void *data, ssize_t n)
{
    char line[64 + 2 * 256];
    int at = std::snprintf(line, 64, "%lld %lld ", begin, end);
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (ssize_t i = 0; i < n && i < 256; ++i)
        at += std::snprintf(line + at, 3, "%02x", bytes[i]);
    line[at++] = '\n';
    real(log, line, size_t(at)); // one write: lines from two threads never mix
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    static const auto real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
    const Setting &s = setting();
    if (s.device.empty() || fd <= 2 || fd == s.log || descriptorPath(fd) != s.device)
        return real(fd, data, size);
    if (!s.trigger.empty() && ::access(s.trigger.c_str(), F_OK) == 0) {
        if (s.error == 0)
            return 0;
        errno = s.error;
        return -1;
    }
    const long long begin = nowUs();
    const ssize_t n = real(fd, data, size);
    const long long end = nowUs();
    if (s.log >= 0 && n > 0) {
        const int saved = errno;
        note(real, s.log, begin, end, data, n);
        errno = saved;
    }
    return n;
}
