// Virtual volumes in the engine: the registry of providers that list and read the
// members of container files, declaring and changing virtual volumes, expanding one
// folder at a time into the virtual index of the shared index, live listings and
// member reads. No provider is ever called with mu_ held.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/virtual/virtual_volumes.h"
#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/virtual/provider.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/mime.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/query/virtual_listing.h"
#include "files/index/virtualfiles.h"
#include "platform/fd.h"
#include "virtualvolume/location.h"
#include "virtualvolume/provider.h"
#include "virtualvolume/registry.h"

namespace zar::app {

namespace {

constexpr int64_t kMaxDepth = 8;
constexpr int64_t kDefaultWindow = 262144;
constexpr int64_t kMaxWindow = 2097152;

// The index row of one expanded child.
files::VirtualRecord virtualChildRecord(const std::string& parent, base::Time now, const config::Volume& row,
                                        const virtualvolume::Child& child) {
  files::VirtualRecord r;
  r.Volume = row.ID;
  r.ParentZar = parent;
  r.Path = files::FormatZarPath(row.ID, child.Rel);
  r.Name = child.Name;
  if (auto dot = child.Name.rfind('.'); dot != std::string::npos) {
    r.Extension = base::ToLowerAscii(std::string_view(child.Name).substr(dot));
  }
  r.Size = child.Size;
  r.Modified = now;
  r.Kind = child.Kind == virtualvolume::kChildContainer ? "unknown" : "binary";
  r.Mime = child.Mime;
  r.FirstSeen = now;
  return r;
}

VolumeInfo virtualInfo(const config::Volume& row) {
  VolumeInfo info;
  info.ID = row.ID;
  info.Name = row.Name;
  info.Kind = "virtual";
  info.Provider = row.Provider;
  info.Source = row.Source;
  info.Added = row.Added;
  return info;
}

struct VirtualInput {
  std::string id, provider, source, name;
};

Result<VirtualInput> checkVirtualInput(std::string_view id, std::string_view provider, std::string_view source,
                                       std::string_view name) {
  VirtualInput in;
  in.id = std::string(base::TrimSpace(id));
  ZAR_CHECK(config::ValidateVolumeID(in.id));
  auto p = config::NormalizeVolumeProvider(provider);
  if (!p) return Fail(p.error());
  auto s = config::NormalizeVolumeSource(source);
  if (!s) return Fail(s.error());
  in.provider = std::move(*p);
  in.source = std::move(*s);
  in.name = std::string(base::TrimSpace(name));
  return in;
}

}  // namespace

Status VirtualVolumes::Open() {
  createVirtualRegistry();
  return {};
}

void VirtualVolumes::createVirtualRegistry() {
  auto reg = std::make_shared<virtualvolume::Registry>();
  reg->Register(virtualvolume::kPluginPrefix, pluginVirtualProvider());
  core_.setVirtualRegistry(std::move(reg));
}


namespace {

std::string_view withoutTrailingSlash(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

}  // namespace

Result<virtualvolume::ListResult> PluginVirtualProvider::ListChildren(const base::Context& ctx,
                                                                      const virtualvolume::ListRequest& req) {
  if (!engine_ || !engine_->plugins().hostLoaded()) return Fail(virtualvolume::ErrUnknownProvider);
  auto ref = virtualvolume::ParseProviderRef(req.Provider);
  if (!ref) return Fail(ref.error());
  // Asked on every listing, the source folder's too, so a plugin that was disabled or
  // lost its grant stops serving at once.
  auto contribution = engine_->plugins().virtualVolumeContribution(ref->ID);
  if (!contribution) return Fail(contribution.error());
  if (!req.Container.empty() && withoutTrailingSlash(req.Container) != withoutTrailingSlash(req.Source)) {
    return engine_->plugins().listVirtualVolume(ctx, *contribution, req);
  }
  return listSource(ctx, contribution->accepts, req);
}

Result<virtualvolume::ReadResult> PluginVirtualProvider::ReadChild(const base::Context& ctx,
                                                                   const virtualvolume::ReadRequest& req) {
  if (!engine_ || !engine_->plugins().hostLoaded()) return Fail(virtualvolume::ErrUnknownProvider);
  auto ref = virtualvolume::ParseProviderRef(req.Provider);
  if (!ref) return Fail(ref.error());
  auto contribution = engine_->plugins().virtualVolumeContribution(ref->ID);
  if (!contribution) return Fail(contribution.error());
  return engine_->plugins().readVirtualVolume(ctx, *contribution, req);
}

Result<virtualvolume::ListResult> PluginVirtualProvider::listSource(const base::Context& ctx,
                                                                    const NameFilter& accepts,
                                                                    const virtualvolume::ListRequest& req) {
  if (!engine_) return Fail(virtualvolume::ErrUnknownProvider);
  auto folder = engine_->ResolveZarPath(req.Source);
  if (!folder) return Fail(folder.error());
  auto parsed = files::ParseZarPath(req.Source);
  if (!parsed) return Fail(parsed.error());
  std::string root;
  {
    auto lk = engine_->lock();
    auto list = engine_->buildVolumeListLocked();
    if (!list) return Fail(list.error());
    for (const auto& v : *list) {
      if (v.ID == parsed->Volume) {
        root = v.Path;
        break;
      }
    }
  }
  // A virtual volume has no folder of its own: a source inside one is no folder to list.
  if (root.empty()) return Fail(files::ErrUnknownVolume);
  auto real_root = base::EvalSymlinks(root);
  if (!real_root) return Fail(real_root.error());
  auto real_folder = base::EvalSymlinks(*folder);
  if (!real_folder) return Fail(real_folder.error());
  if (!files::WithinVolume(*real_root, *real_folder)) return Fail(files::ErrPathEscapes);
  // Sorted by name bytes, so the limit keeps the same first entries on every listing.
  auto entries = base::ReadDir(*real_folder);
  if (!entries) return Fail(entries.error());

  const size_t limit = static_cast<size_t>(virtualvolume::ChildrenLimit(req.Caps));
  virtualvolume::ListResult out;
  for (const auto& entry : *entries) {
    ZAR_CHECK(ctx.Err());
    if (entry.IsDir() || entry.IsSymlink()) continue;
    if (accepts && !accepts(entry.name)) continue;
    if (out.Children.size() >= limit) {
      out.Truncated = true;
      break;
    }
    auto info = base::Lstat(base::Join(*real_folder, entry.name));
    if (!info || !info->IsRegular()) continue;
    virtualvolume::Child child;
    child.Name = entry.name;
    child.Rel = entry.name;
    child.Kind = std::string(virtualvolume::kChildContainer);
    child.Size = info->size;
    child.Mime = files::MIME(entry.name);
    out.Children.push_back(std::move(child));
  }
  return out;
}

std::shared_ptr<virtualvolume::Provider> VirtualVolumes::pluginVirtualProvider() {
  return std::make_shared<PluginVirtualProvider>(&core_);
}

Result<VolumeInfo> VirtualVolumes::AddVirtualVolume(std::string_view id, std::string_view provider, std::string_view source,
                                            std::string_view name) {
  auto in = checkVirtualInput(id, provider, source, name);
  if (!in) return Fail(in.error());
  auto lk = core_.lock();
  config::Volume row;
  row.ID = in->id;
  row.Name = in->name;
  row.Kind = "virtual";
  row.Provider = in->provider;
  row.Source = in->source;
  row.Added = base::Time::Now();
  // A source that leads back into the volume would make every resolution endless.
  ZAR_CHECK(virtualvolume::CheckVirtualSource(core_.cfgLocked().Volumes, row));
  ZAR_CHECK(config::AppendVolume(core_.Root, row));
  ZAR_CHECK(core_.reloadConfigLocked());
  for (const auto& v : core_.cfgLocked().Volumes) {
    if (v.ID == row.ID) row.Added = v.Added;
  }
  VolumeInfo info = virtualInfo(row);
  info.State = std::string(VolumeNotScanned);
  return info;
}

Result<VolumeInfo> VirtualVolumes::SetVirtualVolume(std::string_view id, std::string_view provider, std::string_view source,
                                            std::string_view name) {
  auto in = checkVirtualInput(id, provider, source, name);
  if (!in) return Fail(in.error());
  auto lk = core_.lock();
  auto row = core_.virtualVolumeLocked(in->id);
  if (!row) return Fail(row.error());
  config::Volume candidate = *row;
  candidate.Provider = in->provider;
  candidate.Source = in->source;
  candidate.Name = in->name;
  ZAR_CHECK(virtualvolume::CheckVirtualSource(core_.cfgLocked().Volumes, candidate));
  if (row->Provider != in->provider || row->Source != in->source) {
    auto st = core_.ensureStore(true);
    if (!st) return Fail(st.error());
    ZAR_CHECK((*st)->PurgeVolume(in->id));
    core_.dropRecordCacheLocked();
  }
  ZAR_CHECK(config::SetVirtualVolume(core_.Root, in->id, in->provider, in->source, in->name));
  ZAR_CHECK(core_.reloadConfigLocked());
  auto after = core_.virtualVolumeLocked(in->id);
  if (!after) return Fail(after.error());
  VolumeInfo info = virtualInfo(*after);
  info.State = core_.virtualVolumeStateLocked(in->id);
  return info;
}


Result<std::string> VirtualVolumes::normalizeVirtualParentLocked(std::string_view parent_in, const config::Volume& row) {
  std::string_view parent = base::TrimSpace(parent_in);
  if (parent.empty() || parent == "@" + row.ID) return files::PersistZarPath(row.Source);
  auto stored = files::PersistZarPath(parent);
  if (!stored) return Fail(stored.error());
  const std::string prefix = "@" + (row.ID.empty() ? std::string("home") : row.ID);
  if (*stored == prefix || base::HasPrefix(*stored, prefix + "/") || *stored == row.Source) return stored;
  auto source = files::PersistZarPath(row.Source);
  if (!source) return Fail(source.error());
  if (*stored == *source || base::HasPrefix(*stored, *source + "/")) return stored;
  return Fail(Errorf("virtual volume %q: parent %q is outside volume", row.ID, *stored));
}

Result<VirtualVolumes::virtualExpandPlan> VirtualVolumes::prepareVirtualExpandLocked(std::string_view id, std::string_view parent,
                                                                     const virtualvolume::Caps& caps) {
  auto row = core_.virtualVolumeLocked(id);
  if (!row) return Fail(row.error());
  auto norm = normalizeVirtualParentLocked(parent, *row);
  if (!norm) return Fail(norm.error());
  auto source = files::PersistZarPath(row->Source);
  if (!source) return Fail(source.error());
  auto stored_parent = files::PersistZarPath(*norm);
  if (!stored_parent) return Fail(stored_parent.error());
  virtualExpandPlan plan;
  plan.row = std::move(*row);
  plan.row.Source = *source;
  auto loc = virtualvolume::VirtualLocation(plan.row.Source, plan.row.ID, *stored_parent);
  if (!loc) return Fail(loc.error());
  plan.parent = std::move(*stored_parent);
  plan.container = std::move(loc->Container);
  plan.memberDir = std::move(loc->MemberDir);
  plan.limit = caps.MaxChildren >= 1 && caps.MaxChildren <= virtualvolume::kMaxChildren ? caps.MaxChildren
                                                                                         : virtualvolume::kMaxChildren;
  plan.depth = caps.MaxDepth >= 1 && caps.MaxDepth <= kMaxDepth ? caps.MaxDepth : kMaxDepth;
  return plan;
}

Result<VirtualVolumes::VirtualExpandResult> VirtualVolumes::commitVirtualExpandLocked(
    const std::string& parent, const std::vector<virtualvolume::Child>& children, const config::Volume& row) {
  auto st = core_.ensureStore(true);
  if (!st) return Fail(st.error());
  ZAR_CHECK((*st)->PurgeVirtualParent(row.ID, parent));
  const base::Time now = base::Time::Now();
  std::vector<files::VirtualRecord> rows;
  rows.reserve(children.size());
  for (const auto& c : children) rows.push_back(virtualChildRecord(parent, now, row, c));
  if (!rows.empty()) ZAR_CHECK((*st)->UpsertVirtualBatch(rows));
  core_.dropRecordCacheLocked();
  return VirtualExpandResult{row.ID, parent, static_cast<int64_t>(rows.size()), false};
}

Result<VirtualVolumes::VirtualExpandResult> VirtualVolumes::ExpandVirtualVolume(const base::Context& ctx, std::string_view id,
                                                                std::string_view parent,
                                                                const virtualvolume::Caps& caps) {
  virtualExpandPlan plan;
  {
    auto lk = core_.lock();
    auto p = prepareVirtualExpandLocked(id, parent, caps);
    if (!p) return Fail(p.error());
    plan = std::move(*p);
  }
  virtualvolume::ListRequest req;
  req.Provider = plan.row.Provider;
  req.VolumeID = plan.row.ID;
  req.Source = plan.row.Source;
  req.Container = plan.container;
  req.ParentRel = plan.memberDir;
  req.Caps = virtualvolume::Caps{plan.limit, plan.depth};
  auto listed = core_.virtualRegistry().ListChildren(ctx, req);
  if (!listed) return Fail(listed.error());
  // A partial folder would read as complete from the index: refuse it, keep the old rows.
  if (listed->Truncated) return Fail(virtualvolume::ErrCapExceeded);
  auto lk = core_.lock();
  return commitVirtualExpandLocked(plan.parent, listed->Children, plan.row);
}

Result<VirtualVolumes::liveListing> VirtualVolumes::listLive(const base::Context& ctx, std::string_view folder,
                                                             const config::Volume& row_in) {
  liveListing live;
  live.row = row_in;
  {
    auto lk = core_.lock();
    auto norm = normalizeVirtualParentLocked(files::FormatZarPath(live.row.ID, folder), live.row);
    if (!norm) return Fail(norm.error());
    auto source = files::PersistZarPath(live.row.Source);
    if (!source) return Fail(source.error());
    auto stored = files::PersistZarPath(*norm);
    if (!stored) return Fail(stored.error());
    live.row.Source = std::move(*source);
    live.parent = std::move(*stored);
  }
  auto loc = virtualvolume::VirtualLocation(live.row.Source, live.row.ID, live.parent);
  if (!loc) return Fail(loc.error());
  virtualvolume::ListRequest req;
  req.Provider = live.row.Provider;
  req.VolumeID = live.row.ID;
  req.Source = live.row.Source;
  req.Container = loc->Container;
  req.ParentRel = loc->MemberDir;
  req.Caps = virtualvolume::Caps{virtualvolume::kMaxChildren, kMaxDepth};
  auto listed = core_.virtualRegistry().ListChildren(ctx, req);
  if (!listed) return Fail(listed.error());
  live.listed = std::move(*listed);
  return live;
}

Result<std::vector<files::Record>> VirtualVolumes::lazyVirtualChildren(const base::Context& ctx, std::string_view folder,
                                                               const config::Volume& row) {
  auto live = listLive(ctx, folder, row);
  if (!live) return Fail(live.error());
  // A live listing shows what the provider gave, truncated or not.
  std::vector<files::Record> out;
  out.reserve(live->listed.Children.size());
  for (const auto& c : live->listed.Children) {
    out.push_back(files::LazyVirtualChildToRecord(row.ID, live->parent, c.Name, c.Rel, c.Size, c.Mime,
                                                  c.Kind == virtualvolume::kChildContainer));
  }
  return out;
}

Result<resolvedPath> VirtualVolumes::resolveListedMember(const base::Context& ctx, std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed) return Fail(parsed.error());
  if (parsed->Rel.empty()) return Fail(files::ErrNotFound);
  config::Volume row;
  std::string stored;
  {
    auto lk = core_.lock();
    auto found = core_.virtualVolumeLocked(parsed->Volume);
    if (!found) return Fail(found.error());
    row = std::move(*found);
    auto p = files::PersistZarPath(path);
    if (!p) return Fail(p.error());
    stored = std::move(*p);
  }
  const size_t slash = parsed->Rel.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : parsed->Rel.substr(0, slash);
  auto live = listLive(ctx, folder, row);
  if (!live) return Fail(live.error());
  for (const auto& c : live->listed.Children) {
    if (files::FormatZarPath(row.ID, c.Rel) != stored) continue;
    resolvedPath rp;
    rp.volume = parsed->Volume;
    rp.canonical = stored;
    rp.isVirtual = true;
    rp.rel = parsed->Rel;
    rp.parent = live->parent;
    // The member's path below its container, as a stored row gives it to a read.
    const size_t first = parsed->Rel.find('/');
    rp.childRel = first == std::string::npos ? std::string() : parsed->Rel.substr(first + 1);
    rp.virtualRecord = virtualChildRecord(live->parent, base::Time::Now(), live->row, c);
    return rp;
  }
  return Fail(files::ErrNotFound);
}

namespace {

// The whole content of a resolved member, read through its volume's provider; mu_ is
// taken only for the row lookup.
Result<virtualvolume::ReadResult> readVirtualMember(Core& e, const base::Context& ctx, const resolvedPath& rp) {
  config::Volume row;
  {
    auto lk = e.lock();
    auto r = e.virtualVolumeLocked(rp.volume);
    if (!r) return Fail(r.error());
    row = std::move(*r);
  }
  auto loc = virtualvolume::VirtualLocation(row.Source, row.ID, rp.parent);
  if (!loc) return Fail(loc.error());
  virtualvolume::ReadRequest req{row.Provider, row.ID, row.Source, loc->Container, rp.childRel};
  return e.virtualRegistry().ReadChild(ctx, req);
}

// A member's bytes as an anonymous in-memory file positioned at its start, so that the
// server serves ranges from it exactly as from a file on disk (seek, pread, sendfile).
// Sealed, so nothing that holds the descriptor can change what is served.
Result<platform::Fd> memberFile(std::string_view bytes) {
  int raw = ::memfd_create("zar-virtual-member", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) return Fail(base::OsErr("memfd_create", "", errno));
  platform::Fd fd(raw);
  ZAR_CHECK(platform::WriteAll(fd, bytes));
  if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Fail(base::OsErr("fcntl", "", errno));
  }
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return Fail(base::OsErr("lseek", "", errno));
  return fd;
}

}  // namespace

Result<files::Content> VirtualVolumes::readVirtualContent(const base::Context& ctx, int64_t offset, int64_t length,
                                                  const resolvedPath& rp) {
  auto read = readVirtualMember(core_, ctx, rp);
  if (!read) return Fail(read.error());
  const int64_t size = static_cast<int64_t>(read->Bytes.size());
  offset = std::max<int64_t>(offset, 0);
  if (offset > size) return Fail(files::ErrNotFound);
  if (length <= 0) length = kDefaultWindow;
  length = std::min(length, kMaxWindow);
  const int64_t end = std::min(size, offset + length);
  files::Content c;
  c.Rel = rp.canonical;
  c.Type = read->Mime;
  c.Data = read->Bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
  c.Modified = rp.virtualRecord.Modified;
  c.Offset = offset;
  c.Length = end - offset;
  c.Size = size;
  c.Truncated = end < size;
  return c;
}

Result<files::ServeFile> VirtualVolumes::openVirtualForServe(const base::Context& ctx, const resolvedPath& rp) {
  auto read = readVirtualMember(core_, ctx, rp);
  if (!read) return Fail(read.error());
  auto fd = memberFile(read->Bytes);
  if (!fd) return Fail(fd.error());
  files::ServeFile out;
  out.File = std::move(*fd);
  out.Info.size = static_cast<int64_t>(read->Bytes.size());
  // A regular file without permission bits, dated by its virtual row.
  out.Info.mode = S_IFREG;
  out.Info.mtime_ns = rp.virtualRecord.Modified.UnixNano();
  return out;
}

Status VirtualVolumes::purgeVirtualPartitionsForPlugin(std::string_view plugin_id) {
  std::string id(base::TrimSpace(plugin_id));
  if (id.empty()) return {};
  auto lk = core_.lock();
  std::vector<std::string> ids;
  const std::string provider = std::string(virtualvolume::kPluginPrefix) + id;
  for (const auto& v : core_.cfgLocked().Volumes) {
    if (v.Kind == "virtual" && v.Provider == provider) ids.push_back(v.ID);
  }
  if (ids.empty()) return {};
  auto st = core_.ensureStore(true);
  if (!st) return Fail(st.error());
  Status result;
  for (const auto& v : ids) {
    result = (*st)->PurgeVolume(v);
    if (!result) break;
  }
  // Volumes purged before a failure changed the index too.
  core_.dropRecordCacheLocked();
  return result;
}

}  // namespace zar::app
