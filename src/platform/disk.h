// File-system facts the system shows or sorts by: free space of a volume and a
// file's creation (birth) time. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zar::platform {

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whether a symbolic link itself or the file it points to is asked about.
enum class Symlinks { Follow, NoFollow };

// Bytes an unprivileged user can still write on the volume holding path (the root reserve excluded).
Result<std::uint64_t> FreeDiskSpace(const std::string& path);
// When the file was created; nothing when its file system keeps no birth time (procfs,
// some network and older file systems): the modification time is no stand-in for it.
Result<std::optional<FileTime>> BirthTime(const std::string& path, Symlinks links = Symlinks::Follow);

// The entry at path itself (a final link not followed): its st_mode, modification time
// and, as for BirthTime, its creation time when the file system keeps one, with the
// device and inode that tell one entry from another at the same path. One system
// call, where lstat and BirthTime make two.
struct EntryTimes {
  std::uint32_t Mode = 0;
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::int64_t ModifiedNs = 0;
  std::optional<FileTime> Created;
};
Result<EntryTimes> EntryStat(const std::string& path);

}  // namespace zar::platform
