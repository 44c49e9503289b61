// The fixed tables and patterns of the plugin contract: names the manifest checks, the
// host-call input checks and the icon checks look up. Constants, read from any thread.
#pragma once

#include <array>
#include <string_view>

namespace zar::plugincontract::schema {

// The host's capability slots; an offer may name only these, and the runtime's
// capability lookup and stored selection consult the same set.
inline constexpr std::array<std::string_view, 5> kCapabilitySlots{
    "media.page", "media.video", "files.preview", "files.search-text", "demo.slot",
};

// A host-call operation and the definition of its capability's host document that
// describes the operation's input.
struct HostOperation {
  std::string_view Operation;
  std::string_view InputDefinition;
};

// Operations of the "http.client" capability ("zar.plugin.host.http/v1").
inline constexpr std::array<HostOperation, 2> kHTTPClientOperations{{
    {"fetch", "fetchInput"},
    {"download", "downloadInput"},
}};

// Operations of the "plugin.state" capability ("zar.plugin.host.state/v1").
inline constexpr std::array<HostOperation, 7> kPluginStateOperations{{
    {"get", "getInput"},
    {"put", "putInput"},
    {"delete", "deleteInput"},
    {"list", "listInput"},
    {"transaction_begin", "transactionBeginInput"},
    {"transaction_commit", "transactionCommitInput"},
    {"transaction_rollback", "transactionRollbackInput"},
}};

// SVG elements that draw something; an icon needs at least one.
inline constexpr std::array<std::string_view, 7> kGraphicalSVGElements{
    "path", "circle", "rect", "ellipse", "line", "polyline", "polygon",
};

// An SVG element an icon may not hold: its lower-case name and the name messages use.
struct ForbiddenSVGElement {
  std::string_view Name;
  std::string_view Reported;
};
inline constexpr std::array<ForbiddenSVGElement, 3> kForbiddenSVGElements{{
    {"script", "script"},
    {"foreignobject", "foreignObject"},
    {"iframe", "iframe"},
}};

// The runtime profiles of an executable contribution.
inline constexpr std::array<std::string_view, 3> kExecutableRuntimeProfiles{
    "opaque-wasm", "operator-player", "package-runtime",
};

// Patterns in RE2 syntax (\d is an ASCII digit there).
// A semantic version, with optional pre-release and build parts.
inline constexpr std::string_view kSemVerPattern =
    R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)";
inline constexpr std::string_view kSimpleIdentifierPattern = R"(^[a-zA-Z0-9._-]+$)";
inline constexpr std::string_view kLowerIdentifierPattern = R"(^[a-z][a-z0-9._-]*$)";
inline constexpr std::string_view kFileExtensionPattern = R"(^\.[a-zA-Z0-9._-]+$)";
inline constexpr std::string_view kHostNamePattern = R"(^[a-z0-9.-]+$)";

}  // namespace zar::plugincontract::schema
