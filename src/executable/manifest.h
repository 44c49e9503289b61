// The executable preview manifest "zar.executable-preview.v1": what a provider says of
// a packaged program (format, entries, launch profiles, poster, warnings), exchanged by
// the plugin host, the previews and the browser; the capabilities record `Status` the
// browser reads before offering previews; the subsystem's error record `Problem`; and
// the entity tag of an inspect answer. Plain records; decoding checks nothing beyond
// JSON well-formedness, so callers that need the schema test it themselves.
// Pure functions; safe from any thread.
//
// `Status` here is the capabilities record: inside this namespace the status type of
// base/error.h is written `zar::Status`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::executable {

inline constexpr std::string_view kManifestSchema = "zar.executable-preview.v1";

struct Provider {
  std::string ID;
  std::string Title;
  std::string Version;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Provider::ID), json::Field("title", &Provider::Title, json::OmitEmpty),
                        json::Field("version", &Provider::Version));
  }
};

struct Source {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // the source revision later requests quote back
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &Source::Path), json::Field("size", &Source::Size),
                        json::Field("sha256", &Source::SHA256));
  }
};

struct Format {
  std::string ID;
  std::string Label;
  std::string Platform;
  std::string Kind;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Format::ID), json::Field("label", &Format::Label),
                        json::Field("platform", &Format::Platform), json::Field("kind", &Format::Kind));
  }
};

struct Action {
  std::string ID;
  std::vector<std::string> Representations;
  std::vector<std::string> Profiles;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Action::ID),
                        json::Field("representations", &Action::Representations, json::OmitEmpty),
                        json::Field("profiles", &Action::Profiles, json::OmitEmpty));
  }
};

struct Entry {
  std::string ID;
  std::string Name;
  std::string RawName;
  std::string Kind;
  std::string Type;
  int64_t Size = 0;
  int64_t Blocks = 0;
  std::string SHA256;
  json::Raw Metadata;
  std::vector<Action> Actions;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Entry::ID), json::Field("name", &Entry::Name),
                        json::Field("rawName", &Entry::RawName, json::OmitEmpty), json::Field("kind", &Entry::Kind),
                        json::Field("type", &Entry::Type, json::OmitEmpty),
                        json::Field("size", &Entry::Size, json::OmitEmpty),
                        json::Field("blocks", &Entry::Blocks, json::OmitEmpty),
                        json::Field("sha256", &Entry::SHA256, json::OmitEmpty),
                        json::Field("metadata", &Entry::Metadata, json::OmitEmpty),
                        json::Field("actions", &Entry::Actions, json::OmitEmpty));
  }
};

struct LaunchProfile {
  std::string ID;
  std::string Engine;
  bool Available = false;
  std::string Input;  // "source" or "entry"
  std::string ArtifactsRevision;
  std::vector<std::string> Missing;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &LaunchProfile::ID), json::Field("engine", &LaunchProfile::Engine),
                        json::Field("available", &LaunchProfile::Available),
                        json::Field("input", &LaunchProfile::Input),
                        json::Field("artifactsRevision", &LaunchProfile::ArtifactsRevision, json::OmitEmpty),
                        json::Field("missing", &LaunchProfile::Missing, json::OmitEmpty));
  }
};

struct Poster {
  bool Available = false;
  std::string Profile;
  std::string Generator;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("available", &Poster::Available),
                        json::Field("profile", &Poster::Profile, json::OmitEmpty),
                        json::Field("generator", &Poster::Generator, json::OmitEmpty));
  }
};

struct Warning {
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &Warning::Code), json::Field("message", &Warning::Message));
  }
};

struct Manifest {
  std::string Schema;
  executable::Provider Provider;
  executable::Source Source;
  executable::Format Format;
  json::Raw Metadata;  // provider-defined, carried uninterpreted
  std::vector<Entry> Entries;
  std::vector<LaunchProfile> LaunchProfiles;
  executable::Poster Poster;
  std::vector<Warning> Warnings;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &Manifest::Schema), json::Field("provider", &Manifest::Provider),
                        json::Field("source", &Manifest::Source), json::Field("format", &Manifest::Format),
                        json::Field("metadata", &Manifest::Metadata, json::OmitEmpty),
                        json::Field("entries", &Manifest::Entries, json::NullIfEmpty),
                        json::Field("launchProfiles", &Manifest::LaunchProfiles, json::NullIfEmpty),
                        json::Field("poster", &Manifest::Poster),
                        json::Field("warnings", &Manifest::Warnings, json::NullIfEmpty));
  }
};

// One manifest decoded from data; any decoding error gives the zero manifest and that
// error.
Result<Manifest> UnmarshalManifest(std::string_view data);
// The JSON text of a manifest, as the persisted inspect cache keeps it.
Result<std::string> MarshalManifest(const Manifest& m);

// The entity tag of an inspect answer: "" without a source revision; else the revision,
// "-<provider id>@<version>" when either is set, and for a manifest whose metadata names
// an occupancy content digest, "-<digest>-" and every launch profile as
// "id:artifactsRevision:available:missing,..." joined by ";"; all in double quotes.
std::string InspectETag(const Manifest& m);

// ---- Capabilities ----

struct ProviderInfo {
  std::string ID;
  static constexpr auto JsonFields() { return json::Fields(json::Field("id", &ProviderInfo::ID)); }
};

// An operator player slot as the capabilities list it.
struct PlayerSlot {
  std::string ID;
  std::string PluginID;
  std::string RuntimeProfile;
  bool PlayerPresent = false;
  std::vector<std::string> Missing;
  std::string DumpInstallHint;
  std::string ArtifactsRevision;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &PlayerSlot::ID), json::Field("pluginId", &PlayerSlot::PluginID, json::OmitEmpty),
                        json::Field("runtimeProfile", &PlayerSlot::RuntimeProfile, json::OmitEmpty),
                        json::Field("playerPresent", &PlayerSlot::PlayerPresent),
                        json::Field("missing", &PlayerSlot::Missing, json::OmitEmpty),
                        json::Field("dumpInstallHint", &PlayerSlot::DumpInstallHint, json::OmitEmpty),
                        json::Field("artifactsRevision", &PlayerSlot::ArtifactsRevision, json::OmitEmpty));
  }
};

struct EngineInfo {
  std::string ID;
  bool Available = false;
  std::vector<std::string> Missing;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &EngineInfo::ID), json::Field("available", &EngineInfo::Available),
                        json::Field("missing", &EngineInfo::Missing, json::OmitEmpty));
  }
};

inline constexpr int64_t kExecutableSourceBytes = 64 << 20;
inline constexpr int64_t kCheckpointEnvelopeBytes = 16 << 20;

struct Limits {
  int64_t ExecutableSourceBytes = kExecutableSourceBytes;
  int64_t CheckpointEnvelopeBytes = kCheckpointEnvelopeBytes;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("executableSourceBytes", &Limits::ExecutableSourceBytes),
                        json::Field("checkpointEnvelopeBytes", &Limits::CheckpointEnvelopeBytes));
  }
};

// What the browser reads before it offers previews. providers and engines are always
// lists, never null.
struct Status {
  bool ExecutionEnabled = false;
  bool AutomaticPosters = false;
  std::vector<ProviderInfo> Providers;
  std::vector<PlayerSlot> Players;
  std::vector<std::string> OccupancyExtensions;  // lower case, with the dot
  std::vector<EngineInfo> Engines;
  executable::Limits Limits;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("executionEnabled", &Status::ExecutionEnabled),
                        json::Field("automaticPosters", &Status::AutomaticPosters),
                        json::Field("providers", &Status::Providers), json::Field("players", &Status::Players, json::OmitEmpty),
                        json::Field("occupancyExtensions", &Status::OccupancyExtensions, json::OmitEmpty),
                        json::Field("engines", &Status::Engines), json::Field("limits", &Status::Limits));
  }
};

// ---- Problems ----

inline constexpr std::string_view kProblemTypePrefix = "urn:zar:executable-preview:";
inline constexpr std::string_view kProblemParse = "parse";
inline constexpr std::string_view kProblemLimit = "limit";
inline constexpr std::string_view kProblemStaleSource = "stale-source";
inline constexpr std::string_view kProblemStaleArtifacts = "stale-artifacts";
inline constexpr std::string_view kProblemExecutionDisabled = "execution-disabled";
inline constexpr std::string_view kProblemOverwrite = "overwrite";
// The longest detail a problem keeps, in code points.
inline constexpr size_t kProblemDetailMax = 512;

// The error record of executable previews: an error value (found with
// err.As<Problem>()) and the body of application/problem+json answers.
struct Problem {
  std::string Type;
  std::string Title;
  std::string Detail;
  std::string Code;
  std::string SourceRevision;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &Problem::Type, json::OmitEmpty), json::Field("title", &Problem::Title),
                        json::Field("detail", &Problem::Detail, json::OmitEmpty), json::Field("code", &Problem::Code),
                        json::Field("sourceRevision", &Problem::SourceRevision, json::OmitEmpty));
  }
  // "code: detail"; without a detail "code: title"; without both the code alone.
  std::string Error() const;
  std::string Message() const { return Error(); }
};

// The title of a problem code ("parse" is "Parse failed"...); "" for a code the
// subsystem does not define.
std::string_view ProblemTitle(std::string_view code);
// The one way problems are made: the type from the code, the detail cut to its first
// 512 code points, the revision where the failing operation knows it. An empty title
// takes the code's own.
Problem NewProblem(std::string_view code, std::string_view title, std::string_view detail,
                   std::string_view source_revision = {});
// The problem as an error value.
zar::Error ProblemError(Problem p);
// err with the revision filled in when it is a Problem without one; any other error
// unchanged.
zar::Error ProblemWithRevision(const zar::Error& err, std::string_view source_revision);
// The same for NewProblem with the code's own title.
zar::Error ProblemErr(std::string_view code, std::string_view detail, std::string_view source_revision = {});

}  // namespace zar::executable
