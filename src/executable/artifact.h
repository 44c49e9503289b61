// Artifacts: the bytes of one entry of a packaged program in one representation, asked
// of the file's built-in provider (with the stale-source rule and the provider's size
// bound) or handed over by a plugin, each with a safe file name. Nothing here writes
// files. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "executable/inspect.h"
#include "executable/registry.h"

namespace zar::executable {

// Reads bytes held in memory, never more than a bound; closing does nothing.
class ArtifactReader {
 public:
  ArtifactReader(std::string data, int64_t limit) : data_(std::move(data)), limit_(limit) {}
  // Up to n bytes into buf; 0 at the end.
  size_t Read(char* buf, size_t n);
  void Close() {}

 private:
  std::string data_;
  int64_t limit_;
  size_t at_ = 0;
};

// An artifact as it is streamed.
struct Artifact {
  std::string MIME;
  std::string Filename;        // safe: one portable path element
  std::string SourceRevision;  // the SHA-256 of the packaged file
  int64_t Size = 0;            // 0 when the producer does not state it
  std::shared_ptr<ArtifactReader> Body;
};

// An artifact as it is extracted into the project.
struct Extracted {
  std::string MIME;
  std::string Filename;
  std::string Data;
};

// What one extraction by a built-in provider gives.
struct ExtractOnce {
  const ProviderDef* Provider = nullptr;
  ExtractResult Result;
  InspectSource Source;
};

// The bound of a provider's artifacts: DecompressedBytes when positive, else
// CompressedBytes when positive, else 64 MiB.
int64_t artifactBound(const ProviderDef& p);

// Reads the source, refuses it as "stale-source" when expected is given and differs
// (exactly), finds the provider and asks it for the entry's representation.
Result<ExtractOnce> extractOnce(const base::Context& ctx, std::string_view root, std::string_view rel,
                                std::string_view expected, std::string_view entry_id,
                                std::string_view representation);

// The artifact of a built-in provider, refused as "limit" above the provider's bound.
Result<Artifact> ArtifactFromPath(const base::Context& ctx, std::string_view root, PreviewSwitches previews,
                                  std::string_view salt, std::string_view rel, std::string_view expected,
                                  std::string_view entry_id, std::string_view representation);
// The same bytes for extraction; the limit problem names the caller's expected revision.
Result<Extracted> ExtractToPath(const base::Context& ctx, std::string_view root, PreviewSwitches previews,
                                std::string_view salt, std::string_view rel, std::string_view expected,
                                std::string_view entry_id, std::string_view representation);
// An artifact for bytes a plugin produced (the plugin host bounds them): size 0.
Artifact ArtifactFromExtract(std::string_view revision, std::string_view entry_id, std::string_view mime,
                             std::string_view suggested, std::string data);

}  // namespace zar::executable
