// Checkpoints: the saved machine state of a program running in the browser player, as a
// self-checking envelope ("ZYRCKPT\x01", header and payload lengths and the CRC-32 of
// each, little-endian 32-bit; a JSON header naming provider, engine, wrapper, source and
// launch recipe; the opaque state bytes). The server never makes or reads the state: it
// checks envelopes, compares them with the launch that asks for them, and stores and
// reads them as ordinary project files, never overwriting one. Stateless; safe from any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "executable/manifest.h"
#include "executable/registry.h"

namespace zar::executable {

inline constexpr std::string_view kCheckpointMagic{"ZYRCKPT\x01", 8};
inline constexpr std::string_view kCheckpointSchema = "zar.executable-checkpoint.v1";
inline constexpr size_t kCheckpointPrefixBytes = 24;

// Every decoding or header failure wraps the first ("checkpoint envelope malformed:
// lengths"), every failure against a launch the second.
inline const Sentinel ErrCheckpointMalformed{"checkpoint envelope malformed"};
inline const Sentinel ErrCheckpointMismatch{"checkpoint envelope mismatch"};

struct CheckpointEngine {
  std::string ID;
  std::string Build;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &CheckpointEngine::ID), json::Field("build", &CheckpointEngine::Build));
  }
};

struct CheckpointWrapper {
  std::string Build;
  static constexpr auto JsonFields() { return json::Fields(json::Field("build", &CheckpointWrapper::Build)); }
};

struct CheckpointSource {
  std::string SHA256;
  std::string Path;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("sha256", &CheckpointSource::SHA256),
                        json::Field("path", &CheckpointSource::Path, json::OmitEmpty));
  }
};

struct CheckpointRecipe {
  std::string Profile;
  std::string EntryID;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("profile", &CheckpointRecipe::Profile),
                        json::Field("entryId", &CheckpointRecipe::EntryID, json::OmitEmpty));
  }
};

// What produced a checkpoint. Unknown members are ignored, names match in any case.
struct CheckpointHeader {
  std::string Schema;
  executable::Provider Provider;
  CheckpointEngine Engine;
  CheckpointWrapper Wrapper;
  CheckpointSource Source;
  CheckpointRecipe Recipe;
  std::map<std::string, std::string> ROMFingerprints;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &CheckpointHeader::Schema),
                        json::Field("provider", &CheckpointHeader::Provider),
                        json::Field("engine", &CheckpointHeader::Engine),
                        json::Field("wrapper", &CheckpointHeader::Wrapper),
                        json::Field("source", &CheckpointHeader::Source),
                        json::Field("recipe", &CheckpointHeader::Recipe),
                        json::Field("romFingerprints", &CheckpointHeader::ROMFingerprints, json::OmitEmpty));
  }
};

struct CheckpointEnvelope {
  CheckpointHeader Header;
  std::string Payload;  // a copy owned by the envelope
};

// The launch a checkpoint is meant for; empty fields are not checked.
struct CheckpointContext {
  std::string Path;  // the checkpoint file
  std::string SourceSHA256;
  std::string ProfileID;
  std::string EntryID;
  std::string ArtifactsRevision;
};

struct CheckpointStoreRequest {
  std::string Dest;  // the destination as the caller wrote it
  std::string_view Envelope;
  std::string SourceSHA256;
  std::string ProfileID;
  std::string EntryID;
  std::string ArtifactsRevision;
  std::string ArtifactsSalt;
};

// Up to n bytes into buf; 0 at the end.
using CheckpointReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Reads at most limit + 1 bytes (limit <= 0: 16 MiB); more than limit is the problem
// "limit" "checkpoint exceeds envelope limit", found before any decoding.
Result<CheckpointEnvelope> ParseCheckpointEnvelope(const CheckpointReader& r, int64_t limit);
// The envelope in data, checked in this order: truncated, magic, lengths, header
// checksum, payload checksum, header json, then the header's own rules.
Result<CheckpointEnvelope> decodeCheckpointEnvelope(std::string_view data);
// schema, provider, engine, wrapper, source sha256 (64 bytes of any kind), recipe profile.
zar::Status validateCheckpointHeader(const CheckpointHeader& h);
// The file abs parsed within 16 MiB.
Result<CheckpointEnvelope> ReadCheckpointFile(const std::string& abs);
// The header's rules again, then source, profile, entry and, when the context names
// one, the artifacts revision.
zar::Status ValidateCheckpointAgainstContext(std::string_view root, PreviewSwitches previews, std::string_view salt,
                                             const CheckpointHeader& h, const CheckpointContext& c);
// The revision a launch of the header's engine carries: "opaque:<engine>" for the four
// known engines, else the problem "parse" "profile has no artifacts revision".
Result<std::string> checkpointArtifactsRevision(std::string_view root, PreviewSwitches previews,
                                                std::string_view salt, const CheckpointHeader& h);
// The checkpoint c.Path (relative to the volume at root) checked against c. A file that
// does not decode is its plain malformed error; a header that does not fit the launch
// is the problem "parse" (malformed) or "stale-artifacts" (mismatch).
Result<CheckpointEnvelope> ReadCheckpointProject(const base::Context& ctx, std::string_view root,
                                                 PreviewSwitches previews, std::string_view salt,
                                                 const CheckpointContext& c);
// Checks req.Envelope against the launch it names and writes it, unchanged, as the new
// file rel of the volume at root. An existing name is "destination already exists:
// <canonical path>"; a failed write leaves no file.
zar::Status StoreCheckpointProject(const base::Context& ctx, std::string_view root, std::string_view rel,
                                   PreviewSwitches previews, const CheckpointStoreRequest& req);

}  // namespace zar::executable
