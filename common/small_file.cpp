// SPDX-License-Identifier: MIT
#include "small_file.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervalo {

#ifdef _WIN32

// Opens regular files for reading and replaces files whole, reporting failures as errno values.
// The Windows versions only return ENOSYS. On POSIX the opener checks the descriptor it already
// holds, so the answer concerns the very file opened. The replacer finishes a temporary file
// before renaming it over the target, so a failure leaves the old file untouched.
OpenedFile openRegularFile(const std::string &)
{
    OpenedFile opened;
    opened.error = ENOSYS;
    return opened;
}

int replaceFile(const std::string &, std::string_view, const FileMaking &)
{
    return ENOSYS;
}

#else

OpenedFile openRegularFile(const std::string &path)
{
    OpenedFile opened;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        opened.error = errno;
        ::close(fd);
        return opened;
    }
    opened.regular = S_ISREG(info.st_mode);
    if (!opened.regular) {
        ::close(fd);
        return opened;
    }
    opened.fd = fd;
    opened.owner = std::uint32_t(info.st_uid);
    opened.modifiedNs = std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return opened;
}

int replaceFile(const std::string &path, std::string_view text, const FileMaking &making)
{
    // Being in the target's directory keeps the rename within one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    bool written = ::fchmod(fd, mode_t(making.mode)) == 0;
    // The owner argument -1 leaves the user unchanged.
    if (written && making.group && ::getegid() != gid_t(*making.group))
        written = ::fchown(fd, uid_t(-1), gid_t(*making.group)) == 0;
    // A write may take only part: if 4 of 10 bytes go, the next starts at offset 4 with 6 left.
    // Empty text skips the loop.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        if (written)
            done += std::size_t(count);
    }
    if (written && making.sync)
        written = ::fsync(fd) == 0;
    // Kept now, since close and unlink may overwrite errno. A failing close counts only when
    // nothing failed earlier.
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    // The rename replaces whatever is at the name, following nothing.
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        return error;
    }
    return 0;
}

#endif

} // namespace tervalo
