// SPDX-License-Identifier: MIT
// Preloaded into a program under test: raises SIGSEGV inside write() when the N-th byte goes to
// a given device ($TERVALO_FAULT_AT_BYTE, $TERVALO_FAULT_DEVICE), before the byte is handed on,
// so that a fatal signal comes at one exact byte of a line.
#include <csignal>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
long g_counted = 0;
using Write = ssize_t (*)(int, const void *, size_t);
} // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
    const char *at = std::getenv("TERVALO_FAULT_AT_BYTE");
    const char *device = std::getenv("TERVALO_FAULT_DEVICE");
    struct stat written;
    struct stat target;
    if (at && device && count > 0 && ::fstat(fd, &written) == 0 && S_ISCHR(written.st_mode) &&
        ::stat(device, &target) == 0 && written.st_rdev == target.st_rdev) {
        const long before = g_counted;
        g_counted += long(count);
        const long byte = std::atol(at);
        if (before < byte && byte <= g_counted)
            std::raise(SIGSEGV);
    }
    return real(fd, buffer, count);
}
