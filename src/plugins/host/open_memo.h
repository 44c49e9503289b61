// What a fresh process would otherwise work out again at every open of a project's
// plugins, kept in the project's cache folder: that a registry's bytes passed the
// contract check of this program's build, and the digest of each stored archive as its
// file is (type, device, inode, size, times). The check is a function of the bytes and
// the build, so a kept check holds exactly while both are the same; a kept digest holds
// while the file's facts are, and is kept only for a file whose change time lies far
// enough back that any later change must show (base::SettledBefore). A memo that cannot
// be read or written is no failure: the work is done again. Free functions; safe from any
// thread and any process (each write replaces the whole file).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::plugins {

// `.zevarizov/cache/plugin-registry-checked` and `.zevarizov/cache/plugin-archive-digests`
// (the identities go to `plugin-archive-identities` beside them).
std::string RegistryCheckMemoPath(std::string_view root);
std::string ArchiveDigestMemoPath(std::string_view root);

// Whether text, read from or written to the project's registry, passed this build's
// contract check before.
bool RegistryTextChecked(const std::string& root, std::string_view text);
// Keeps that text passed the check.
void KeepRegistryTextChecked(const std::string& root, std::string_view text);

// The archive digest ("sha256:<hex>") of the stored archive at path (absolute, under the
// project at root): the kept one while the file is as it was, else read and kept.
Result<std::string> StoredArchiveDigest(const std::string& root, const std::string& path);

// While one lives in this process (batches nest), memo writes stay in memory, where
// this process's memo reads find them, and each memo file is written once when the
// outermost batch ends. For a run of lifecycle steps of which only the last state's
// memo is of use to the next process: each step's registry save would otherwise
// rewrite and sync the same memo files. A process that dies inside a batch leaves the
// memos as they were before it, which only means the next open checks again.
class MemoBatch {
 public:
  MemoBatch();
  ~MemoBatch();
  MemoBatch(const MemoBatch&) = delete;
  MemoBatch& operator=(const MemoBatch&) = delete;
};

// The texts a plugin list shows of an installed archive, from its manifest.
struct ArchiveIdentity {
  std::string Name, Tagline, PublisherName;
};
// The identity of the stored archive at path: the kept one while the file is as it was
// and this build kept it, else read and kept.
Result<ArchiveIdentity> StoredArchiveIdentity(const std::string& root, const std::string& path,
                                              const std::function<Result<ArchiveIdentity>()>& read);

}  // namespace zar::plugins
