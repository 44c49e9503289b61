// Committing a staged archive into the project's stored-archive folder (_zar/plugins):
// choosing a name that no entry holds yet, and creating it without ever replacing a file.
// Installs, updates and development installs share both. Stateless; two processes that
// race for one name either share identical bytes or one of them is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

// The first stored name, with digest prefixes of 16, 17, ... digits, that no entry of
// dir (of any kind) holds; "plugin.internal" when a digest is shorter than 16 digits,
// "plugin.conflict" when every length is taken.
Result<std::string> allocateArchiveName(const std::string& dir, std::string_view id, std::string_view version,
                                        std::string_view content_digest, std::string_view archive_digest);

// Creates target with the bytes of staged, never replacing a file: a hard link, or where
// the file system refuses links, an exclusive copy. True when this call created target;
// false when target already held identical bytes; "plugin.conflict" "refusing to replace
// %s" when it holds others. A created target is flushed with its folder, and removed
// again when that fails.
Result<bool> commitArchiveNoReplace(const std::string& staged, const std::string& target);

// The stored-archive folder of the project at root with every link on the way followed,
// made when missing. Whoever writes the project (a clone, an unpacked archive, a sync
// peer) may put a link in its place, so one that leads out of the project is refused
// with "plugin.invalid_input" "path escapes project root" and one into .zevarizov with
// "path is reserved by zar", before anything is written there.
Result<std::string> storedArchiveDir(const std::string& root);

// An install writes its archive before the registry row that owns it, and a process
// killed between the two would leave an archive every listing shows as a discovered
// plugin. A note in .zevarizov/plugins/archive-commits names the archive (with its
// digests) before it is written; dropArchiveCommitNote removes it once the row is saved
// or the archive removed again. settleArchiveCommits, at the next open, removes the
// archive of every note left unless the registry records it, then the note. Notes are
// written through a temporary file and a rename, so a note is whole or absent.
Status noteArchiveCommit(const std::string& root, std::string_view name, std::string_view content_digest,
                         std::string_view archive_digest);
void dropArchiveCommitNote(const std::string& root, std::string_view name);
Status settleArchiveCommits(const std::string& root, const RegistryFile& registry);
// The folder of those notes.
std::string archiveCommitNotesDir(const std::string& root);

// Flushes the file at path, then its folder, to stable storage.
Status fsyncFileAndDir(const std::string& path);

}  // namespace zar::plugins
