// Inspection of project executables: a project file read as an inspection source (its
// size, its revision, the SHA-256 of the whole content, and its first 512 bytes) and
// its description by a built-in provider. Built-in inspections are never cached: each
// one reads and hashes the file again. Only the head is held in memory; the rest of the
// file streams through the hash. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "executable/manifest.h"
#include "executable/registry.h"

namespace zar::executable {

inline constexpr size_t kInspectHeadBytes = 512;

// What reading a file yields.
struct InspectSource {
  std::string Abs;
  int64_t Size = 0;
  std::string Revision;  // 64 lower-case hex digits of the whole content's SHA-256
  std::string Head;      // the first up to 512 bytes
};

// The size, revision and head of a source, as the inspect caches are handed them (a
// caller may fill only the size).
struct PeekedSource {
  int64_t Size = 0;
  std::string Revision;
  std::string Head;
};

// Reads the file rel (slash form) of the volume at root. "path escapes project root"
// for an empty path, one that climbs out or one outside root; "file not found" for a
// missing file; "is a directory" for a folder; other system errors unchanged. A done
// ctx fails before the file is opened and before the hash reads past the head.
Result<InspectSource> readSource(const base::Context& ctx, std::string_view root, std::string_view rel);

// readSource without the absolute path.
Result<PeekedSource> PeekInspectSource(const base::Context& ctx, std::string_view root, std::string_view rel);

// PeekInspectSource for a caller that needs only the size and the head: the same path
// checks and errors, nothing hashed, the revision empty.
Result<PeekedSource> PeekInspectHead(const base::Context& ctx, std::string_view root, std::string_view rel);

// The manifest of a built-in provider for the file rel of the volume at root, with
// schema and source set by this function; a file no provider claims is the problem
// "parse" "unsupported executable format" with the revision, and a provider's problem
// gains the revision when it lacks one.
Result<Manifest> InspectPathProject(const base::Context& ctx, std::string_view root, std::string_view project_root,
                                    std::string_view rel, PreviewSwitches previews, std::string_view salt);

// Package-private: InspectPathProject over a source already read (the facts of exactly
// the bytes a launch holds), which neither reads nor hashes the file again.
Result<Manifest> inspectSourceProject(const base::Context& ctx, std::string_view root, std::string_view project_root,
                                      std::string_view rel, PreviewSwitches previews, std::string_view salt,
                                      const InspectSource& src);

// Package-private: a source read by readSource that also kept its content.
struct KeptSource {
  InspectSource Facts;
  std::string Bytes;   // the content, when the size seen is within the caller's bound
  bool Whole = false;  // Bytes are all that was hashed, and as many as the size seen
};

// Package-private: readSource that keeps the content in memory, read once and hashed
// as it comes, when keep_up_to(facts so far: path, size, head) is not negative and the
// size is at most that; otherwise only the facts, exactly as readSource.
Result<KeptSource> readSourceKeeping(const base::Context& ctx, std::string_view root, std::string_view rel,
                                     const std::function<int64_t(const InspectSource&)>& keep_up_to);

// Package-private: overwrites bytes with zeros and gives their memory back.
void wipeBytes(std::string& bytes);

// Package-private: up to want bytes from fd, fewer only at the end of the file; path
// names the file in errors.
Result<size_t> readFull(int fd, char* buf, size_t want, const std::string& path);

}  // namespace zar::executable
