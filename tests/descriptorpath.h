#pragma once

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

// The file an open descriptor of this process refers to ("/dev/pts/3"); empty when unknown.
// Safe inside an interposed write(): no allocation but the string's own.
inline std::string descriptorPath(int fd)
{
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return {};
    return std::string(target, std::size_t(n));
}
