// Managed link files: the "ZAR-LINK/1" format (parse and write), the resolution of
// link chains across volumes, and the index state of one link file. Stateless;
// every function is safe to call from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/paths.h"
#include "files/index/record.h"
#include "files/index/refcheck.h"

namespace zar::files {

inline const Sentinel ErrNotALink{"not a link"};
inline const Sentinel ErrInvalidLink{"invalid link definition"};
inline const Sentinel ErrUnsupportedLink{"unsupported link version"};

// The largest link file that is read or written.
inline constexpr size_t kMaxLinkBytes = 4096;
inline constexpr std::string_view kLinkMime = "application/vnd.zar.link+json";

// Link states, part of the index and of the APIs.
inline constexpr std::string_view LinkOK = "ok";
inline constexpr std::string_view LinkMissing = "missing";
inline constexpr std::string_view LinkInvalid = "invalid";
inline constexpr std::string_view LinkUnsupported = "unsupported";
inline constexpr std::string_view LinkCycle = "cycle";
inline constexpr std::string_view LinkUnknownVolume = "unknown_volume";
inline constexpr std::string_view LinkVolumeOffline = "volume_offline";

// The parsed content of a link file; Extra holds every other key, absent when there is none.
struct LinkDefinition {
  std::string Target;      // stored form "@<volume>/<rel>"
  std::string TargetKind;  // "file" or "directory"
  std::optional<std::map<std::string, json::Raw>> Extra;
};

// Reads a link file's bytes; fails only with ErrNotALink, ErrInvalidLink or ErrUnsupportedLink
// (also for a target whose stored form ends in white space, which no read gives back).
Result<LinkDefinition> ParseLink(std::string_view data);
// The whole file content for a definition; fails with ErrInvalidLink, also for a target
// that would be written as another path (a stored form ending in white space).
Result<std::string> MarshalLink(std::string_view target, std::string_view kind,
                                const std::optional<std::map<std::string, json::Raw>>& extra);

// At most 4096 bytes of the file at abs; nothing when it is unreadable or longer.
std::optional<std::string> readManagedLinkDefinition(const std::string& abs);

struct ResolvedLink {
  std::string Resolved;  // stored form of the final target, when the state carries one
  std::string State;
};

// Follows target through further link files, at most 16 deep.
ResolvedLink resolveLinkChain(const std::vector<VolumeRoot>& roots, std::string_view target, std::string_view kind,
                              std::set<std::string>& visited, int depth);
// The index state of one link file given its bytes.
LinkIndex indexLinkAt(const std::string& root, std::vector<VolumeRoot> roots, std::string_view data);

}  // namespace zar::files
