// manifest.json of a UI extension: what it is, what it adds to the browser (views and
// file viewers) and what it needs (an editing service, plugins, HTTPS hosts, a data
// version), with the one validation every source of extensions applies before an
// extension is listed, installed or served. The identifier, network origin and
// relative path rules here are shared by the registry, packages and development links.
//
// Plain functions over values; the compiled patterns are immutable, so everything is
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::extensions {

inline constexpr std::string_view kManifestSchema = "zar.extension.manifest/v1";
inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr size_t kMaxNetworkOrigins = 16;

// A page the extension adds to the interface.
struct View {
  std::string ID;
  std::string Title;

  bool operator==(const View&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &View::ID), Field("title", &View::Title));
  }
};

// A module the browser opens for project files matching its selectors.
struct Viewer {
  std::string ID;
  std::string Title;
  std::string Entry;
  std::vector<std::string> Extensions;
  std::vector<std::string> MediaTypes;
  int64_t Priority = 0;

  bool operator==(const Viewer&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Viewer::ID), Field("title", &Viewer::Title), Field("entry", &Viewer::Entry),
                        Field("extensions", &Viewer::Extensions, json::OmitEmpty),
                        Field("media_types", &Viewer::MediaTypes, json::OmitEmpty),
                        Field("priority", &Viewer::Priority, json::OmitEmpty));
  }
};

// A plugin the extension expects, with the capabilities it expects that plugin to hold.
// Checked for form and handed to the browser; nothing on the server enforces it.
struct PluginRequirement {
  std::string ID;
  std::vector<std::string> Capabilities;

  bool operator==(const PluginRequirement&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &PluginRequirement::ID),
                        Field("capabilities", &PluginRequirement::Capabilities, json::OmitEmpty));
  }
};

// The members of a manifest in their written order, for C = Manifest or a record that
// carries a manifest's members before its own.
template <class C>
constexpr auto manifestFields() {
  using json::Field;
  return std::make_tuple(
      Field<C, std::string>("schema", &C::Schema), Field<C, std::string>("id", &C::ID),
      Field<C, std::string>("name", &C::Name), Field<C, std::string>("version", &C::Version),
      Field<C, std::string>("description", &C::Description, json::OmitEmpty),
      Field<C, std::string>("main", &C::Main),
      Field<C, std::vector<std::string>>("styles", &C::Styles, json::OmitEmpty),
      Field<C, std::vector<View>>("views", &C::Views, json::OmitEmpty),
      Field<C, std::vector<Viewer>>("viewers", &C::Viewers, json::OmitEmpty),
      Field<C, std::string>("required_editing_service", &C::RequiredEditingService, json::OmitEmpty),
      Field<C, std::vector<std::string>>("network_origins", &C::NetworkOrigins, json::OmitEmpty),
      Field<C, std::vector<PluginRequirement>>("plugin_requirements", &C::PluginRequirements, json::OmitEmpty),
      Field<C, int64_t>("state_schema", &C::StateSchema, json::OmitEmpty));
}

struct Manifest {
  std::string Schema;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Main;
  std::vector<std::string> Styles;
  std::vector<View> Views;
  std::vector<Viewer> Viewers;
  // An editing service of the project configuration that the viewers need.
  std::string RequiredEditingService;
  // HTTPS hosts the server may fetch from for this extension once the user approves them.
  std::vector<std::string> NetworkOrigins;
  std::vector<PluginRequirement> PluginRequirements;
  // Version of the extension's stored data; 0 counts as 1 for the data scopes.
  int64_t StateSchema = 0;

  bool operator==(const Manifest&) const = default;
  static constexpr auto JsonFields() {
    return std::apply([](auto... f) { return json::Fields(f...); }, manifestFields<Manifest>());
  }
};

// Reads and validates the manifest file at path, never through a link. On failure the
// manifest is empty.
Result<Manifest> readManifest(const std::string& path);
// The manifest rules in their fixed order, stopping at the first failure; on the way
// the viewer selectors are normalised in place (trimmed, lower-cased).
Status validateManifest(Manifest& m);

// "invalid extension id %q" unless id is 1 to 128 bytes of [a-z0-9._-], not starting
// with one of ".", "_" or "-".
Status validateID(std::string_view id);
// Lower-case letters, digits and "-", first and last a letter or digit; the caller
// tests the length bound.
bool validEditingServiceID(std::string_view id);
// Refuses a path that leaves the extension or is not in its clean form; label begins
// the message.
Status validateRelativePath(std::string_view path, std::string_view label);
// Trimmed and lower-cased ".md"-style extension, or "invalid file extension %q".
Result<std::string> normalizeViewerExtension(std::string_view value);
// Trimmed and lower-cased "type/subtype", or "invalid media type %q".
Result<std::string> normalizeViewerMediaType(std::string_view value);
// One exact HTTPS host origin in canonical form: "https://" and the lower-case host,
// nothing else.
Status ValidateNetworkOrigin(std::string_view origin);
// At most 16 origins, each valid, none repeated.
Status validateOriginList(const std::vector<std::string>& origins);

}  // namespace zar::extensions
