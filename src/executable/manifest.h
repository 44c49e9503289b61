// The executable preview manifest "zar.executable-preview.v1": what a provider says of
// a packaged program (format, entries, launch profiles, poster, warnings), exchanged by
// the plugin host, the previews and the browser. Plain records; decoding checks nothing
// beyond JSON well-formedness, so callers that need the schema test it themselves.
// Pure functions; safe from any thread.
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

}  // namespace zar::executable
