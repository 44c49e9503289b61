#include "multiplayer/engine.h"

#include <utility>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/bindings.h"
#include "config/volume.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "hub/roompaths.h"
#include "platform/dirs.h"

namespace zar::multiplayer {

namespace {

constexpr std::string_view kReservedName = ".zevarizov";
constexpr std::string_view kHomeVolume = "home";

bool equalFold(std::string_view a, std::string_view b) { return base::EqualFoldAscii(a, b); }

// Absolute and cleaned, the way every folder comparison here wants it.
Result<std::string> absClean(std::string_view path) { return base::Abs(base::Clean(path)); }

}  // namespace

Result<Engine> NewEngine(std::string_view root, std::function<std::shared_ptr<const config::Config>()> published) {
  Engine e;
  e.Root = std::string(root);
  e.Published = std::move(published);
  ZAR_CHECK(e.Config());
  return e;
}

Result<std::shared_ptr<const config::Config>> Engine::Config() const {
  if (Published) {
    if (auto cfg = Published()) return cfg;
  }
  return std::make_shared<const config::Config>(ZAR_TRY(config::Load(Root)));
}

// ---- identity folder ----

Result<std::string> RequireIdentityFolder(const config::Config& cfg) {
  std::string_view folder = base::TrimUnicodeSpace(cfg.Multiplayer.IdentityFolder);
  if (folder.empty()) return Fail(ErrIdentityFolderNotSet);
  if (!base::IsAbs(folder)) {
    return Fail(Errorf("multiplayer: identity folder pointer %q must be an absolute path", folder));
  }
  return base::Clean(folder);
}

Status ValidateIdentityNotInRoom(std::string_view identity_folder, std::string_view room_folder) {
  auto identity = absClean(identity_folder);
  if (!identity) return Fail(Errorf("multiplayer: identity folder: %w", identity.error()));
  auto room = absClean(room_folder);
  if (!room) return Fail(Errorf("multiplayer: room path: %w", room.error()));
  if (pathWithinDir(*room, *identity)) return Fail(ErrIdentityInRoom);
  return {};
}

Status ValidateIdentityAgainstBindings(std::string_view identity_folder, std::string_view root,
                                       const config::Config& cfg) {
  for (const config::MultiplayerBinding& row : cfg.Multiplayer.Bindings) {
    BindTarget bound = ZAR_TRY(ResolveStoredBinding(root, cfg, row));
    ZAR_CHECK(ValidateIdentityNotInRoom(identity_folder, bound.HostPath));
  }
  return {};
}

Status Engine::SetIdentityFolder(std::string_view folder) {
  // An engine that was never opened has no project: its configuration path would be
  // taken from the file system's root.
  if (Root.empty()) return Fail("multiplayer: no project is open");
  std::string_view trimmed = base::TrimUnicodeSpace(folder);
  if (trimmed.empty()) return Fail("multiplayer: identity folder path is empty");
  if (!base::IsAbs(trimmed)) return Fail(Errorf("multiplayer: identity folder %q must be an absolute path", trimmed));
  const std::string cleaned = base::Clean(trimmed);
  const auto cfg = ZAR_TRY(Config());
  ZAR_CHECK(ValidateIdentityAgainstBindings(cleaned, Root, *cfg));
  return config::SetIdentityFolder(Root, cleaned);
}

Status Engine::EnsureIdentityFolder() {
  const auto cfg = ZAR_TRY(Config());
  if (!base::TrimUnicodeSpace(cfg->Multiplayer.IdentityFolder).empty()) return {};
  auto dir = platform::UserConfigDir();
  if (!dir) return Fail(Errorf("multiplayer: cannot find the user configuration folder: %w", dir.error()));
  return SetIdentityFolder(base::Join(*dir, "zar", "identity"));
}

Status Engine::SetDisplayName(std::string_view name) {
  std::string folder = ZAR_TRY(RequireIdentityFolder(*ZAR_TRY(Config())));
  return multiplayer::SetDisplayName(folder, name);
}

Result<Identity> Engine::LoadIdentity() {
  std::string folder = ZAR_TRY(RequireIdentityFolder(*ZAR_TRY(Config())));
  return LoadOrCreateIdentity(folder, base::Join(Root, ".zevarizov", "multiplayer", "device.key"));
}

// ---- bindings ----

Result<std::optional<Binding>> Engine::ActiveBinding(std::string_view volume) {
  const auto cfg = ZAR_TRY(Config());
  for (const config::MultiplayerBinding& row : cfg->Multiplayer.Bindings) {
    if (row.Volume != volume) continue;
    BindTarget bound = ZAR_TRY(ResolveStoredBinding(Root, *cfg, row));
    return Binding{std::move(bound.VolumeID), row.Subpath, std::move(bound.HostPath), row.Hub, row.RoomID,
                   row.Cursor};
  }
  return std::optional<Binding>{};
}

std::string StoredBindSpec(const config::MultiplayerBinding& row) {
  if (!base::TrimUnicodeSpace(row.Subpath).empty()) return files::FormatZarPath(row.Volume, row.Subpath);
  return row.Volume;
}

Result<BindTarget> ResolveStoredBinding(std::string_view root, const config::Config& cfg,
                                        const config::MultiplayerBinding& row) {
  return resolveBindVolume(root, StoredBindSpec(row), cfg);
}

bool reservedHomeSubpath(std::string_view subpath) {
  const std::string s = files::MustSlash(subpath);
  return s == kReservedName || s.starts_with(std::string(kReservedName) + "/");
}

Result<std::string> homeSubpathHost(std::string_view root, std::string_view subpath) {
  const std::string s = files::MustSlash(subpath);
  if (s.empty() || reservedHomeSubpath(s)) return Fail("multiplayer: invalid home subfolder bind");
  auto home = base::Abs(root);
  if (!home) return Fail(Errorf("multiplayer: home subfolder: %w", home.error()));
  auto host = base::Abs(base::Join(*home, s));
  if (!host) return Fail(Errorf("multiplayer: home subfolder: %w", host.error()));
  if (!files::WithinVolume(*home, *host)) {
    return Fail(Errorf("multiplayer: bind path %q escapes project home", "@home/" + s));
  }
  return *host;
}

Result<std::string> lookupVolumeByName(const std::vector<config::Volume>& volumes, std::string_view name) {
  for (const config::Volume& v : volumes) {
    if (v.ID == name || (!v.Name.empty() && equalFold(v.Name, name))) return v.ID;
  }
  return Fail(Errorf("multiplayer: unknown volume %q", "@" + std::string(name)));
}

Result<BindTarget> resolveBindVolume(std::string_view root, std::string_view spec, const config::Config& cfg) {
  std::string_view value = base::TrimUnicodeSpace(spec);
  if (value.empty()) return Fail("multiplayer: --bind is required");
  const std::string cleanRoot = base::Clean(root);
  std::string id;
  if (value.starts_with('@')) {
    auto parsed = files::ParseZarPath(value);
    if (!parsed) return Fail(Errorf("multiplayer: %w", parsed.error()));
    if (equalFold(parsed->Volume, kHomeVolume)) {
      if (parsed->Rel.empty()) return Fail(ErrHomeRoom);
      if (reservedHomeSubpath(parsed->Rel)) return Fail(Errorf("multiplayer: cannot bind reserved home path %q", value));
      std::string host = ZAR_TRY(homeSubpathHost(cleanRoot, parsed->Rel));
      return BindTarget{std::string(kHomeVolume), std::move(host), std::move(parsed->Rel)};
    }
    // A path after the volume name does not narrow the binding: members share whole volumes.
    id = ZAR_TRY(lookupVolumeByName(cfg.Volumes, parsed->Volume));
  } else {
    id = std::string(value);
  }
  if (id == kHomeVolume) return Fail(ErrHomeRoom);
  for (const config::Volume& v : cfg.Volumes) {
    if (v.ID != id) continue;
    if (!v.Kind.empty() && v.Kind != "path") return Fail(Errorf("multiplayer: volume %q must be a path volume", id));
    std::string folder = ZAR_TRY(config::NormalizeVolumePath(v.Path));
    return BindTarget{std::move(id), std::move(folder), {}};
  }
  return Fail(Errorf("multiplayer: unknown volume %q", id));
}

Result<std::string> ResolveBindVolume(std::string_view root, std::string_view spec, const config::Config& cfg) {
  BindTarget bound = ZAR_TRY(resolveBindVolume(root, spec, cfg));
  return std::move(bound.VolumeID);
}

// ---- room paths ----

Result<std::string> normalizeRoomPath(std::string_view p) { return hub::NormalizeRoomPath(p); }

Status ValidateChangesetPaths(const std::vector<Operation>& operations) {
  return hub::ValidateChangesetPaths(operations);
}

Result<std::string> confinedRoomPath(std::string_view room_folder, std::string_view p) {
  const std::string clean = ZAR_TRY(normalizeRoomPath(p));
  auto base = absClean(room_folder);
  if (!base) return Fail(Errorf("multiplayer: room path: %w", base.error()));
  auto realRoot = base::EvalSymlinks(*base);
  if (!realRoot) return Fail(Errorf("multiplayer: room path: %w", realRoot.error()));
  const std::vector<std::string> segments = base::Split(clean, "/");
  std::string current = *base;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string candidate = base::Join(current, segments[i]);
    auto entry = base::Lstat(candidate);
    if (!entry) {
      // Nothing below a missing entry can be a link: the rest is for the caller to create.
      if (entry.error().Is(base::ErrNotExist)) break;
      return Fail(Errorf("multiplayer: inspect room path %q: %w", p, entry.error()));
    }
    auto resolved = base::EvalSymlinks(candidate);
    if (!resolved) return Fail(Errorf("multiplayer: resolve room path %q: %w", p, resolved.error()));
    if (!pathWithinDir(*realRoot, *resolved)) return Fail(Errorf("multiplayer: changeset path %q escapes the room", p));
    if (i + 1 < segments.size()) {
      auto target = base::Stat(candidate);
      if (!target) return Fail(Errorf("multiplayer: inspect room path %q: %w", p, target.error()));
      if (!target->IsDir()) return Fail(Errorf("multiplayer: room path %q has a non-directory parent", p));
    }
    current = std::move(candidate);
  }
  return base::Join(*base, clean);
}

bool pathWithinDir(std::string_view folder, std::string_view path) {
  const std::string f = base::Clean(folder), p = base::Clean(path);
  if (f == p) return true;
  auto rel = base::Rel(f, p);
  return rel && *rel != ".." && !rel->starts_with("../");
}

Result<std::string> randomChangesetID() { return base::RandomHex(32); }

}  // namespace zar::multiplayer
