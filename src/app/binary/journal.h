// The commit journal of binary transactions and the cleanup of a stage folder. A
// journal is written next to its stage before a create or replace touches the project
// and removed once the change is indexed or undone; recovery (BinaryTransactions) reads
// the ones a crash left. Free functions, no locks; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "trash/store.h"

namespace zar::app {

// Leftovers without a lease (and temporary journals) younger than this may still be
// someone's live work.
inline constexpr int64_t kBinaryUnleasedStaleNs = int64_t{3600} * 1000000000;

// One journal file: what a commit is about to change.
struct binaryCommitJournal {
  std::string Operation;  // "create" or "replace"
  std::string ZarPath;
  std::string Stage;
  std::string Target;
  std::string ExpectedVersion;
  std::string NewVersion;
  trash::Item Previous;  // the kept version of a replace; all empty for a create

  static constexpr auto JsonFields() {
    using json::Field;
    using J = binaryCommitJournal;
    return json::Fields(Field("operation", &J::Operation), Field("zarPath", &J::ZarPath), Field("stage", &J::Stage),
                        Field("target", &J::Target), Field("expectedVersion", &J::ExpectedVersion),
                        Field("newVersion", &J::NewVersion), Field("previous", &J::Previous));
  }
};

// Writes the journal as commit-<16 hex>.json into the root's stage folder through a
// temporary commit-*.tmp that is flushed and renamed; returns the final path. A failure
// leaves neither file.
Result<std::string> writeBinaryCommitJournal(const std::string& volume_root, const binaryCommitJournal& j);
// The journal id of a journal file name: the 16 hex digits of "commit-<id>.json", or "".
std::string binaryJournalID(std::string_view name);
// True for the name of a journal ("commit-" ... ".json").
bool isBinaryJournalName(std::string_view name);

// Drops a kept version: its trash row ("trash item not found" is fine), then its
// payload under the project root (a missing one is fine).
Status removeBinaryPrevious(trash::Store& st, const std::string& project_root, std::string_view id);

// Removes the abandoned stage, snapshot and lease files of the root's stage folder and
// temporary journals older than an hour; live work (a fresh lease, or a young file) and
// journals stay. A missing stage folder is nothing to do.
Status cleanupOrphanBinaryStages(const std::string& root, int64_t now_ns);

}  // namespace zar::app
