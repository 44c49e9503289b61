// The volume routes: list, add, change, check, expand, rescan, rename and remove.
#include "server/api/project/volumes.h"

#include <optional>

#include "app/engine.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/virtual/virtual_volumes.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "server/session.h"
#include "users/users.h"
#include "virtualvolume/provider.h"

namespace zar::server::api::project {

namespace {

struct CreateVolumeBody {
  std::string ID, Kind, Path, Provider, Source, Name, IndexMode;
  bool ReadOnly = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = CreateVolumeBody;
    return json::Fields(Field("id", &B::ID), Field("kind", &B::Kind), Field("path", &B::Path),
                        Field("provider", &B::Provider), Field("source", &B::Source), Field("name", &B::Name),
                        Field("indexMode", &B::IndexMode), Field("readOnly", &B::ReadOnly));
  }
};

struct PatchVolumeBody {
  std::string Kind, Path, Provider, Source;
  std::optional<std::string> Name, IndexMode;
  std::optional<bool> ReadOnly;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = PatchVolumeBody;
    return json::Fields(Field("kind", &B::Kind), Field("path", &B::Path), Field("provider", &B::Provider),
                        Field("source", &B::Source), Field("name", &B::Name), Field("indexMode", &B::IndexMode),
                        Field("readOnly", &B::ReadOnly));
  }
};

struct ExpandBody {
  std::string Parent;
  int64_t MaxChildren = 0;
  int64_t MaxDepth = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("parent", &ExpandBody::Parent), Field("maxChildren", &ExpandBody::MaxChildren),
                        Field("maxDepth", &ExpandBody::MaxDepth));
  }
};

struct RemoveBody {
  bool Confirm = false;
  static constexpr auto JsonFields() { return json::Fields(json::Field("confirm", &RemoveBody::Confirm)); }
};

struct VolumeRenameBody {
  std::string NewID;
  static constexpr auto JsonFields() { return json::Fields(json::Field("newId", &VolumeRenameBody::NewID)); }
};

void writeVolumeErr(net::ResponseWriter& w, const Error& err) {
  const std::string& msg = err.Message();
  int status = 0;
  if (err.Is(files::ErrUnknownVolume)) {
    status = 404;
  } else if (err.Is(app::ErrVolumeOffline) || err.Is(app::ErrVolumeReadOnly) || err.Is(app::ErrVolumeOverlap)) {
    status = 409;
  } else if (err.Is(virtualvolume::ErrCapExceeded)) {
    status = 400;
  } else if (msg.find("already exists") != std::string::npos) {
    status = 409;
  } else if (base::HasPrefix(msg, "config: volume") || base::HasPrefix(msg, "volume path") ||
             base::HasPrefix(msg, "home volume cannot") || msg.find("is not virtual") != std::string::npos ||
             msg.find("virtual volume") != std::string::npos) {
    status = 400;
  }
  if (status == 0) return writeErr(w, err);
  writeText(w, status, msg);
}

// A folder volume exposes a folder of the host to every reader of the project, so
// pointing one at a folder takes an identity holding every capability, not just write.
bool refuseUnlessAdmin(net::ResponseWriter& w, const net::Request& r) {
  auto id = identityFrom(r);
  if (id) {
    bool all = true;
    for (const auto& cap : users::AdminCapabilities()) all = all && users::Has(id->Caps, cap);
    if (all) return false;
  }
  writeText(w, 403, "forbidden: admin role required");
  return true;
}

void startVolumeScan(app::Engine& e, net::ResponseWriter& w, net::Request& r, std::string_view id) {
  (void)readBodyPrefix(r, kJSONBodyCap);
  bool started = e.Index().StartScanVolume(base::WithoutCancel(r.Context()), id);
  app::ScanStatus status = e.Index().GetScanStatus();
  w.WriteHeader(started ? 202 : 409);
  writeJSON(w, status);
}

}  // namespace

void handleVolumes(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto list = e.Volumes().ListVolumes();
  if (!list) return writeVolumeErr(w, list.error());
  writeJSON(w, *list);
}

void handleCreateVolume(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  CreateVolumeBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  Result<app::VolumeInfo> out;
  if (base::TrimSpace(b.Kind) == "virtual" || !b.Provider.empty() || !b.Source.empty()) {
    out = e.Virtual().AddVirtualVolume(b.ID, b.Provider, b.Source, b.Name);
  } else {
    if (refuseUnlessAdmin(w, r)) return;
    out = e.Volumes().AddVolumeWithOptions(b.ID, b.Path, b.Name, b.IndexMode.empty() ? "sharded" : b.IndexMode,
                                           b.ReadOnly);
  }
  if (!out) return writeVolumeErr(w, out.error());
  writeJSON(w, *out);
}

void handlePatchVolume(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  PatchVolumeBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  std::string id = r.PathValue("id");
  auto list = e.Volumes().ListVolumes();
  if (!list) return writeVolumeErr(w, list.error());
  std::optional<app::VolumeInfo> found;
  for (const auto& v : *list) {
    if (v.ID == id) found = v;
  }
  if (!found) return writeVolumeErr(w, Errorf("%w: %q", files::ErrUnknownVolume, id));

  if (found->Kind == "virtual" || b.Kind == "virtual") {
    std::string provider = b.Provider.empty() ? found->Provider : b.Provider;
    std::string source = b.Source.empty() ? found->Source : b.Source;
    std::string name = b.Name.value_or(found->Name);
    if (provider.empty() || source.empty()) return writeText(w, 400, "provider and source are required");
    auto out = e.Virtual().SetVirtualVolume(id, provider, source, name);
    if (!out) return writeVolumeErr(w, out.error());
    return writeJSON(w, *out);
  }

  app::VolumeInfo latest = *found;
  std::string name = b.Name.value_or(found->Name);
  bool policy = b.IndexMode.has_value() || b.ReadOnly.has_value();
  if (b.Path.empty() && !b.Name) {
    if (!policy) return writeText(w, 400, "path, name, indexMode, or readOnly is required");
  } else {
    if (!b.Path.empty() && refuseUnlessAdmin(w, r)) return;
    auto out = e.Volumes().SetVolume(id, b.Path.empty() ? found->Path : b.Path, name);
    if (!out) return writeVolumeErr(w, out.error());
    latest = std::move(*out);
  }
  if (policy) {
    auto out = e.Volumes().SetVolumePolicy(id, b.IndexMode.value_or(latest.IndexMode),
                                           b.ReadOnly.value_or(latest.ReadOnly));
    if (!out) return writeVolumeErr(w, out.error());
    latest = std::move(*out);
  }
  writeJSON(w, latest);
}

void handleVolumeCheck(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  (void)readBodyPrefix(r, kJSONBodyCap);
  auto out = e.Volumes().CheckVolume(r.PathValue("id"));
  if (!out) return writeVolumeErr(w, out.error());
  writeJSON(w, *out);
}

void handleVolumeExpand(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  ExpandBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  virtualvolume::Caps caps{b.MaxChildren, b.MaxDepth};
  auto out = e.Virtual().ExpandVirtualVolume(r.Context(), r.PathValue("id"), b.Parent, caps);
  if (!out) return writeVolumeErr(w, out.error());
  writeJSON(w, *out);
}

void handleVolumeScan(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  startVolumeScan(e, w, r, r.PathValue("id"));
}

void handleDeleteVolume(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  RemoveBody b;
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  if (!base::TrimSpace(body).empty() && !json::Decode(firstJSONValue(body), b)) {
    return writeText(w, 400, "invalid json");
  }
  auto out = e.Volumes().RemoveVolume(r.PathValue("id"), b.Confirm);
  if (!out) return writeVolumeErr(w, out.error());
  writeJSON(w, *out);
}

void handleRenameVolume(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  VolumeRenameBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  if (base::TrimSpace(b.NewID).empty()) return writeText(w, 400, "newId is required");
  auto out = e.Volumes().RenameVolume(r.PathValue("id"), b.NewID);
  if (!out) return writeVolumeErr(w, out.error());
  writeJSON(w, *out);
}

const RowTable& VolumesRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/volumes", "handleVolumes", {Protect("read")}},
    {"POST", "/api/v1/volumes", "handleCreateVolume", {Protect("write"), Mutate()}},
    {"PATCH", "/api/v1/volumes/{id}", "handlePatchVolume", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/volumes/{id}/check", "handleVolumeCheck", {Protect("read")}},
    {"POST", "/api/v1/volumes/{id}/expand", "handleVolumeExpand", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/volumes/{id}/scan", "handleVolumeScan", {Protect("scan"), Mutate()}},
    {"DELETE", "/api/v1/volumes/{id}", "handleDeleteVolume", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/volumes/{id}/rename", "handleRenameVolume", {Protect("write"), Mutate()}},
  }, {
    {"handleVolumes", OnEngine<&handleVolumes>},
    {"handleCreateVolume", OnEngine<&handleCreateVolume>},
    {"handlePatchVolume", OnEngine<&handlePatchVolume>},
    {"handleVolumeCheck", OnEngine<&handleVolumeCheck>},
    {"handleVolumeExpand", OnEngine<&handleVolumeExpand>},
    {"handleVolumeScan", OnEngine<&handleVolumeScan>},
    {"handleDeleteVolume", OnEngine<&handleDeleteVolume>},
    {"handleRenameVolume", OnEngine<&handleRenameVolume>},
  }};
  return table;
}

}  // namespace zar::server::api::project
