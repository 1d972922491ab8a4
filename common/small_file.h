// SPDX-License-Identifier: MIT
#pragma once
// The small files a program keeps for itself (the states a holder leaves beside its endpoint, the
// states a bridge restores): read only when what is at the name is a regular file, never through
// a link; written anew under a name of their own and renamed into place, so that a reader finds
// the old file or the new one, never half of one, and a link left at the name is replaced rather
// than followed. Plain C++ on POSIX calls; on Windows both fail with ENOSYS.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervalo {

// What opening a file for reading found.
struct OpenedFile
{
    int fd = -1;   // the open file, the caller's to close; -1 when it is not open
    int error = 0; // when it is not open and is no other kind of file: the errno (ELOOP: a link)
    bool regular = false;    // false with no error: something other than a regular file is there
    std::uint32_t owner = 0; // its user
    std::int64_t modifiedNs = 0; // when it was written, in nanoseconds since the epoch
};

// Opens `path` for reading without following a link at its name, without waiting on a FIFO and
// without taking a terminal as the controlling one; anything but a regular file is closed again.
OpenedFile openRegularFile(const std::string &path);

// How replaceFile makes the file.
struct FileMaking
{
    unsigned mode = 0600;
    std::optional<std::uint32_t> group; // given to the file when it is not the process's own
    bool sync = false;                  // on the disk before the rename: a power cut keeps one
};

// Writes `text` as the file at `path`: made anew beside it, given its mode (and group), written
// whole, synced when asked, and renamed into place; nothing is left behind when that fails.
// 0 when it is in place, else the errno of what failed.
int replaceFile(const std::string &path, std::string_view text, const FileMaking &making = {});

} // namespace tervalo
