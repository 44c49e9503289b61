// Member volumes: one [[volumes]] row of config.toml and the checks and
// normalisations every row passes when the file is loaded and before rows are
// written. Pure functions on values; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zar::config {

// One [[volumes]] row: a folder of this computer (path volume) or a listing
// supplied by a provider (virtual volume).
struct Volume {
  std::string ID;         // id
  std::string Name;       // name
  std::string Kind;       // kind: "virtual", or empty for a path volume
  std::string Path;       // path: absolute cleaned folder of a path volume
  std::string Provider;   // provider: "plugin:<id>" or "stub:<name>"
  std::string Source;     // source: project path the provider reads
  base::Time Added;       // added: zero when not set
  int64_t PollSeconds = 0;  // poll_seconds: 0 or at least 30
  std::string IndexMode;  // index_mode: "shared" or "sharded"
  std::string IndexKey;   // index_key: name of the volume's own shard
  bool ReadOnly = false;  // read_only

  bool operator==(const Volume&) const = default;

  // The JSON form of a row: added always present; the shard name (index_key) is
  // internal to the index layout and stays out of JSON.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Volume::ID), json::Field("name", &Volume::Name, json::OmitEmpty),
                        json::Field("kind", &Volume::Kind, json::OmitEmpty),
                        json::Field("path", &Volume::Path, json::OmitEmpty),
                        json::Field("provider", &Volume::Provider, json::OmitEmpty),
                        json::Field("source", &Volume::Source, json::OmitEmpty), json::Field("added", &Volume::Added),
                        json::Field("pollSeconds", &Volume::PollSeconds, json::OmitEmpty),
                        json::Field("indexMode", &Volume::IndexMode, json::OmitEmpty),
                        json::Field("readOnly", &Volume::ReadOnly, json::OmitEmpty));
  }
};

// Checks a volume id (after trimming): not empty, not "home", ^[a-z0-9][a-z0-9-]{0,31}$.
Status ValidateVolumeID(std::string_view id);
// The trimmed folder made absolute and cleaned; relative folders are refused.
Result<std::string> NormalizeVolumePath(std::string_view path);
// "plugin:<id>" or "stub:<name>" with the rest trimmed.
Result<std::string> NormalizeVolumeProvider(std::string_view provider);
// A project path ("@vol/rel", "@vol" or a home-relative path), slash-cleaned and
// refused when it escapes the project.
Result<std::string> NormalizeVolumeSource(std::string_view source);

// Package-private: used by Load and the volume writers.
namespace internal {
// The normalised form of one row, or its first failure.
Result<Volume> normalizeVolume(const Volume& v);
// Every row normalised in order; refuses duplicate ids naming both 1-based rows.
Result<std::vector<Volume>> normalizeVolumes(const std::vector<Volume>& rows);
// True when the text, slash-cleaned, climbs above its start.
bool volumePathEscapes(std::string_view p);
}  // namespace internal

}  // namespace zar::config
