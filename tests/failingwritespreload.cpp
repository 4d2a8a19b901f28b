// Preloaded into a program under test (LD_PRELOAD), as FailingWrites stands in front of the test
// program's own write(): the program's writes to one device fail while a file exists, the way a
// flaky adapter driver's do. Set by the environment:
//   RELAY_TEST_FAILING_DEVICE  the device (any name of it)
//   RELAY_TEST_FAILING_ERRNO   the errno each failing write sets; 0 for a write that takes nothing
//   RELAY_TEST_FAILING_WHILE   the file whose existence makes the writes fail
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "descriptorpath.h"

namespace {

struct Setting
{
    std::string device; // its real path
    int error = 0;
    std::string trigger;
    bool armed = false;
};

const Setting &setting()
{
    static const Setting s = [] {
        Setting s;
        const char *device = std::getenv("RELAY_TEST_FAILING_DEVICE");
        const char *error = std::getenv("RELAY_TEST_FAILING_ERRNO");
        const char *trigger = std::getenv("RELAY_TEST_FAILING_WHILE");
        char real[PATH_MAX];
        if (!device || !error || !trigger || !::realpath(device, real))
            return s;
        s.device = real;
        s.error = std::atoi(error);
        s.trigger = trigger;
        s.armed = true;
        return s;
    }();
    return s;
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    using WriteCall = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
    const Setting &s = setting();
    if (s.armed && fd > 2 && ::access(s.trigger.c_str(), F_OK) == 0
        && descriptorPath(fd) == s.device) {
        if (s.error == 0)
            return 0;
        errno = s.error;
        return -1;
    }
    return real(fd, data, size);
}
