#include "plugincontract/manifest/files_state.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/strings.h"
#include "convert/formats.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/rule_reading.h"
#include "plugincontract/manifest/steps.h"
#include "plugincontract/manifest/versions.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::manifest {

namespace files_state_rules {

using reading::MemberOf;
using reading::TextOf;

constexpr size_t kMaxFormatIDBytes = 128;
constexpr size_t kMaxEntrypointBytes = 256;
constexpr std::string_view kStateMember = "zar.state";
constexpr std::array<std::string_view, 4> kStateFields{"writer_version", "reader_min_version", "reader_max_version",
                                                      "migrate_entrypoint"};

const base::Regex& semverShape() {
  static const base::Regex re = base::Regex::MustCompile(schema::kSemVerPattern);
  return re;
}
const base::Regex& entrypointShape() {
  static const base::Regex re = base::Regex::MustCompile(schema::kSimpleIdentifierPattern);
  return re;
}
const base::Regex& formatIDShape() {
  static const base::Regex re = base::Regex::MustCompile(schema::kLowerIdentifierPattern);
  return re;
}
const base::Regex& extensionShape() {
  static const base::Regex re = base::Regex::MustCompile(schema::kFileExtensionPattern);
  return re;
}

bool isSessionInstance(const jsonschema::Document& manifest) {
  return TextOf(reading::TableAt(&manifest, "runtime"), "instance") == "session";
}

// A boolean member that is present and false; other types are the schema's business.
bool isFalse(const jsonschema::Object* entry, std::string_view key) {
  const jsonschema::Document* member = MemberOf(entry, key);
  const bool* flag = member ? member->AsBool() : nullptr;
  return flag && !*flag;
}

}  // namespace files_state_rules

Status validateZarStateExtension(const jsonschema::Document& manifest) {
  using namespace files_state_rules;
  const jsonschema::Object* request = reading::RequestFor(manifest, "plugin.state");
  const jsonschema::Object* state = reading::TableIn(reading::TableAt(&manifest, "x"), kStateMember);
  if (!request && !state) return {};
  if (!request) return manifestInvalid("x.\"zar.state\" requires a plugin.state capability request");
  if (!state) return manifestInvalid("x.\"zar.state\" is required when plugin.state is requested");
  for (const auto& [name, value] : *state) {
    if (std::find(kStateFields.begin(), kStateFields.end(), name) == kStateFields.end()) {
      return manifestInvalid(Sprintf("unknown field in x.\"zar.state\": %q", name));
    }
  }
  std::string_view writer = TextOf(state, "writer_version");
  if (writer.empty()) return manifestInvalid("x.\"zar.state\".writer_version is required");
  if (!semverShape().Match(writer)) return manifestInvalid("x.\"zar.state\".writer_version must be SemVer 2.0");
  std::string_view reader_min = TextOf(state, "reader_min_version");
  if (!reader_min.empty() && !semverShape().Match(reader_min)) {
    return manifestInvalid("x.\"zar.state\".reader_min_version must be SemVer 2.0");
  }
  std::string_view reader_max = TextOf(state, "reader_max_version");
  if (!reader_max.empty() && !semverShape().Match(reader_max)) {
    return manifestInvalid("x.\"zar.state\".reader_max_version must be SemVer 2.0");
  }
  // Numbers compare as numbers and pre-release parts do not count, as when the host
  // later decides whether a release may read stored state.
  if (!reader_min.empty() && !reader_max.empty() && compareSemver(reader_min, reader_max) > 0) {
    return manifestInvalid("x.\"zar.state\".reader_min_version must be <= reader_max_version");
  }
  std::string_view migrate = TextOf(state, "migrate_entrypoint");
  if (!migrate.empty() && (migrate.size() > files_state_rules::kMaxEntrypointBytes || !entrypointShape().Match(migrate))) {
    return manifestInvalid("x.\"zar.state\".migrate_entrypoint has invalid shape");
  }
  return {};
}

Status validateInspectorContributions(const jsonschema::Document& manifest) {
  using namespace files_state_rules;
  auto inspectors = reading::ContributionEntries(manifest, "inspectors");
  if (inspectors.empty()) return {};
  if (!reading::RequestFor(manifest, "project.metadata.read")) {
    return manifestInvalid("project.metadata.read capability must be requested when inspector contributions are declared");
  }
  if (isSessionInstance(manifest)) {
    return manifestInvalid("runtime.instance must be call when inspector contributions are declared");
  }
  std::set<std::string, std::less<>> folded_ids;
  for (const jsonschema::Object* inspector : inspectors) {
    std::string_view id = TextOf(inspector, "id");
    if (id.empty()) continue;
    if (!folded_ids.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (inspector and %s)", id, "inspector"));
    }
    if (TextOf(inspector, "entrypoint").empty()) {
      return manifestInvalid(Sprintf("inspector contribution %q requires entrypoint", id));
    }
    ZAR_CHECK(validateAcceptRule("inspector", id, MemberOf(inspector, "accept")));
    if (isFalse(inspector, "read_only")) return manifestInvalid(Sprintf("inspector contribution %q must be read_only", id));
    if (isFalse(inspector, "idempotent")) {
      return manifestInvalid(Sprintf("inspector contribution %q must be idempotent", id));
    }
  }
  return {};
}

Status validateConverterFormatID(std::string_view kind, std::string_view id, std::string_view member,
                                 std::string_view format_id) {
  if (format_id.size() > files_state_rules::kMaxFormatIDBytes || !files_state_rules::formatIDShape().Match(format_id)) {
    return manifestInvalid(Sprintf("%s contribution %q %s has invalid format id shape", kind, id, member));
  }
  return {};
}

bool extensionCoversFormat(std::string_view extension, std::string_view format_id) {
  auto [format, known] = convert::FormatFor("x" + std::string(extension));
  if (known && format.str() == format_id) return true;
  std::string_view bare = extension;
  if (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
  return base::ToLowerAscii(bare) == base::ToLowerAscii(format_id);
}

Status validateConverterContributions(const jsonschema::Document& manifest) {
  using namespace files_state_rules;
  auto converters = reading::ContributionEntries(manifest, "converters");
  if (converters.empty()) return {};
  const Document* read_selected = requestFor(manifest, "project.files.read-selected");
  if (!read_selected) {
    return manifestInvalid(
        "project.files.read-selected capability must be requested when converter contributions are declared");
  }
  const Document* create_output = requestFor(manifest, "project.files.create-output");
  if (!create_output) {
    return manifestInvalid(
        "project.files.create-output capability must be requested when converter contributions are declared");
  }
  auto readable = ZAR_TRY(manifestGrantExtensions(read_selected, "project.files.read-selected"));
  auto writable = ZAR_TRY(manifestGrantExtensions(create_output, "project.files.create-output"));
  if (isSessionInstance(manifest)) {
    return manifestInvalid("runtime.instance must be call when converter contributions are declared");
  }
  auto covered = [](const std::vector<std::string>& exts, std::string_view format_id) {
    return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return extensionCoversFormat(e, format_id); });
  };
  std::set<std::string, std::less<>> folded_ids;
  // Each hop (source, destination) names the converter that declared it first.
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> hops;
  for (const jsonschema::Object* converter : converters) {
    std::string_view id = TextOf(converter, "id");
    if (id.empty()) continue;
    if (!folded_ids.insert(asciiFold(id)).second) {
      return manifestInvalid(Sprintf("duplicate contribution id %q (converter and %s)", id, "converter"));
    }
    if (TextOf(converter, "entrypoint").empty()) {
      return manifestInvalid(Sprintf("converter contribution %q requires entrypoint", id));
    }
    std::string_view source = TextOf(converter, "source_format");
    if (source.empty()) return manifestInvalid(Sprintf("converter contribution %q requires source_format", id));
    std::string_view destination = TextOf(converter, "destination_format");
    if (destination.empty()) {
      return manifestInvalid(Sprintf("converter contribution %q requires destination_format", id));
    }
    ZAR_CHECK(validateConverterFormatID("converter", id, "source_format", source));
    ZAR_CHECK(validateConverterFormatID("converter", id, "destination_format", destination));
    if (source == destination) {
      return manifestInvalid(Sprintf("converter contribution %q source_format and destination_format must differ", id));
    }
    auto [earlier, fresh] = hops.emplace(std::pair(source, destination), id);
    if (!fresh) {
      return manifestInvalid(Sprintf("duplicate converter hop %q -> %q (contributions %q and %q)", source, destination,
                                     earlier->second, id));
    }
    if (!covered(readable, source)) {
      return manifestInvalid(Sprintf(
          "converter contribution %q source_format %q is not covered by project.files.read-selected scope.extensions", id,
          source));
    }
    if (!covered(writable, destination)) {
      return manifestInvalid(Sprintf(
          "converter contribution %q destination_format %q is not covered by project.files.create-output "
          "scope.extensions",
          id, destination));
    }
  }
  return {};
}

Status validatePluginFileWriteRequest(const jsonschema::Document& manifest) {
  const jsonschema::Object* request = reading::RequestFor(manifest, "project.files.write");
  if (!request) return {};
  auto extensions = reading::NonEmptyTextsOf(reading::TableIn(request, "scope"), "extensions");
  if (extensions.empty()) return manifestInvalid("project.files.write requires scope.extensions");
  for (std::string_view extension : extensions) {
    if (!files_state_rules::extensionShape().Match(extension)) {
      return manifestInvalid("project.files.write scope.extensions contains an invalid extension");
    }
  }
  return {};
}

Status stepStateDeclaration(const Document& manifest, const InventorySet&) { return validateZarStateExtension(manifest); }
Status stepInspectors(const Document& manifest, const InventorySet&) { return validateInspectorContributions(manifest); }
Status stepConverters(const Document& manifest, const InventorySet&) { return validateConverterContributions(manifest); }
Status stepFilesWrite(const Document& manifest, const InventorySet&) { return validatePluginFileWriteRequest(manifest); }

}  // namespace zar::plugincontract::manifest
