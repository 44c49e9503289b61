// What lets a writable open of an index skip reading the whole file for damage: a
// stamp beside the file holding the exact state (identity, size, change times) of the
// index and of its log that a sound verdict covers. Package-private; used by the store.
//
// A change time is set by the kernel on every write and no process can set it back,
// so a file whose state still equals the stamp has not been written since. A stamp is
// recorded only when two things hold: every change in the session that ends was the
// store's own (ChangeWatch compares the files before each of its writes with what its
// previous write left), and any later write must show a later change time (the
// clock has moved a full tick past the newest change time). Anything else leaves no
// stamp, and the next open reads the whole file as before.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zar::files {

// One file's identity and change times, or that it is absent.
struct FileMark {
  bool present = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

// The index file and its write-ahead log.
struct IndexMarks {
  FileMark index;
  FileMark log;
  bool operator==(const IndexMarks&) const = default;
};

// The marks of the index at path and of path + "-wal" (an empty log counts as none);
// none when either cannot be examined (anything but absence).
std::optional<IndexMarks> MarksOf(const std::string& path);

// The stamp's file: path + "-sound".
std::string StampPath(const std::string& path);
// The marks the stamp beside path holds; none when it is absent or unreadable.
std::optional<IndexMarks> ReadStamp(const std::string& path);
// Removes the stamp beside path, if any.
void RemoveStamp(const std::string& path);

// Follows one writable store's session, from before its first connection opens to
// after its last one closed. Thread-safe.
class ChangeWatch {
 public:
  // opened: the marks taken before the store opened the file.
  ChangeWatch(std::string path, std::optional<IndexMarks> opened);

  // Once the store's connections are open: opening has written nothing.
  void Opened();
  // Around each change of the store's own: a state other than the one its previous
  // change left means something else wrote.
  void Before();
  void After();
  // After the store closed its last connection: records the stamp when the session's
  // verdict was sound and every change was the store's own.
  void Closed(bool sound);

  // Whether something other than the store changed the files during the session.
  bool Foreign() const;

  // Set before the first commit: whether a commit may go ahead (the damage check's
  // verdict); empty lets every commit through.
  std::function<bool()> gate;
  // The writer's commit hook (sqlite3_commit_hook): the gate, then Before.
  static int OnCommit(void* self);

 private:
  const std::string path_;
  const std::optional<IndexMarks> opened_;
  mutable std::mutex mu_;
  std::optional<IndexMarks> last_;  // what the store's last change left
  bool foreign_ = false;
};

}  // namespace zar::files
