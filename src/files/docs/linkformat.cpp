#include "files/docs/linkformat.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/linkprobe.h"

namespace zar::files {

namespace {

constexpr std::string_view kLinkMagic = "ZAR-LINK/";
constexpr int kMaxChainDepth = 16;

using RawMap = std::map<std::string, json::Raw>;

// The definition check shared by reading and writing.
bool validDefinition(std::string_view target, std::string_view kind) {
  return (kind == "file" || kind == "directory") && !base::TrimSpace(target).empty();
}

bool decodeString(const json::Raw& raw, std::string& out) { return json::Decode(raw.Text(), out).has_value(); }

// The white space around a target is trimmed whenever it is read, so a stored form
// that ends in white space (a last element of white space, a name ending in it, a
// volume id of white space alone) would name another path the next time the file is
// read or written. Such a target has no faithful stored form, and a link refuses it.
bool keepsItsPath(const std::string& stored) {
  auto again = PersistZarPath(stored);
  return again && *again == stored;
}

Error endsInSpace(std::string_view target) {
  return Errorf("%w: target %q ends in white space", ErrInvalidLink, target);
}

}  // namespace

Result<LinkDefinition> ParseLink(std::string_view data) {
  if (data.size() < kLinkMagic.size() || !data.starts_with(kLinkMagic)) return Fail(ErrNotALink);
  if (data.size() > kMaxLinkBytes) return Fail(ErrInvalidLink);
  LinkProbeResult probe = LinkProbe(data);
  size_t nl = data.find('\n', kLinkMagic.size());
  if (nl == std::string_view::npos || probe.version <= 0) return Fail(ErrInvalidLink);
  if (probe.version != 1) return Fail(ErrUnsupportedLink);
  std::string_view body = data.substr(nl + 1);
  if (body.empty()) return Fail(ErrInvalidLink);
  RawMap keys;
  if (!json::Decode(body, keys)) return Fail(ErrInvalidLink);
  auto target = keys.find("target");
  auto kind = keys.find("targetKind");
  if (target == keys.end() || kind == keys.end()) return Fail(ErrInvalidLink);
  LinkDefinition def;
  if (!decodeString(target->second, def.Target) || !decodeString(kind->second, def.TargetKind))
    return Fail(ErrInvalidLink);
  keys.erase("target");
  keys.erase("targetKind");
  if (!keys.empty()) def.Extra = std::move(keys);
  if (!validDefinition(def.Target, def.TargetKind)) return Fail(ErrInvalidLink);
  auto stored = PersistZarPath(def.Target);
  if (!stored || !keepsItsPath(*stored)) return Fail(ErrInvalidLink);
  def.Target = std::move(*stored);
  return def;
}

Result<std::string> MarshalLink(std::string_view target, std::string_view kind, const std::optional<RawMap>& extra) {
  if (!validDefinition(target, kind)) return Fail(ErrInvalidLink);
  // A target already in stored form is taken as written: trimming the white space it
  // ends in would quietly point the link at another path.
  if (target.starts_with('@') && base::TrimUnicodeSpace(target).size() != target.size())
    return Fail(endsInSpace(target));
  auto stored = PersistZarPath(target);
  if (!stored) return Fail(ErrInvalidLink);
  if (!keepsItsPath(*stored)) return Fail(endsInSpace(*stored));
  RawMap keys = extra.value_or(RawMap{});
  keys["target"] = json::Raw(ZAR_TRY(json::Encode(*stored)));
  keys["targetKind"] = json::Raw(ZAR_TRY(json::Encode(std::string(kind))));
  std::string out = "ZAR-LINK/1\n";
  out += ZAR_TRY(json::Encode(keys));
  if (out.size() > kMaxLinkBytes) return Fail(ErrInvalidLink);
  return out;
}

std::optional<std::string> readManagedLinkDefinition(const std::string& abs) {
  auto data = base::ReadFileLimited(abs, kMaxLinkBytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

ResolvedLink resolveLinkChain(const std::vector<VolumeRoot>& roots, std::string_view target, std::string_view kind,
                              std::set<std::string>& visited, int depth) {
  std::string clean = MustSlash(target);
  if (clean.empty()) return {"", std::string(LinkInvalid)};
  if (depth >= kMaxChainDepth || visited.contains(clean)) return {"", std::string(LinkCycle)};
  visited.insert(clean);

  auto stored = PersistZarPath(clean);
  if (!stored) return {"", std::string(LinkInvalid)};
  auto parsed = ParseZarPath(*stored);
  if (!parsed) return {"", std::string(LinkInvalid)};
  const VolumeRoot* root = nullptr;
  for (const VolumeRoot& r : roots) {
    if (r.ID == parsed->Volume) {
      root = &r;
      break;
    }
  }
  if (!root) return {"", std::string(LinkUnknownVolume)};
  if (!volumeRootReadable(root->Path)) return {"", std::string(LinkVolumeOffline)};

  auto resolved = ResolvePath(roots, *stored);
  if (!resolved) {
    if (resolved.error().Is(ErrUnknownVolume)) return {*stored, std::string(LinkUnknownVolume)};
    return {"", std::string(LinkInvalid)};
  }
  struct stat st {};
  if (::lstat(resolved->Abs.c_str(), &st) != 0) return {"", std::string(LinkMissing)};
  bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && ProbeManagedLinkFile(resolved->Abs)) {
    auto data = readManagedLinkDefinition(resolved->Abs);
    if (!data) return {"", std::string(LinkInvalid)};
    auto next = ParseLink(*data);
    if (!next) {
      return {"", std::string(next.error().Is(ErrUnsupportedLink) ? LinkUnsupported : LinkInvalid)};
    }
    return resolveLinkChain(roots, next->Target, next->TargetKind, visited, depth + 1);
  }
  if (kind == "file") return is_dir ? ResolvedLink{"", std::string(LinkMissing)} : ResolvedLink{*stored, std::string(LinkOK)};
  if (kind == "directory")
    return is_dir ? ResolvedLink{*stored, std::string(LinkOK)} : ResolvedLink{"", std::string(LinkMissing)};
  return {"", std::string(LinkInvalid)};
}

LinkIndex indexLinkAt(const std::string& root, std::vector<VolumeRoot> roots, std::string_view data) {
  if (roots.empty() && !root.empty()) roots.push_back(VolumeRoot{"home", root});
  LinkIndex out;
  LinkProbeResult probe = LinkProbe(data);
  if (!probe.is_link) {
    out.State = LinkInvalid;
    return out;
  }
  if (probe.version != 1) {
    out.State = LinkUnsupported;
    return out;
  }
  auto def = ParseLink(data);
  if (!def) {
    out.State = def.error().Is(ErrUnsupportedLink) ? LinkUnsupported : LinkInvalid;
    return out;
  }
  std::set<std::string> visited;
  ResolvedLink r = resolveLinkChain(roots, def->Target, def->TargetKind, visited, 0);
  out.Target = def->Target;
  out.TargetKind = def->TargetKind;
  out.Resolved = std::move(r.Resolved);
  out.State = std::move(r.State);
  return out;
}

}  // namespace zar::files
