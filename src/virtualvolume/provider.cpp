#include "virtualvolume/provider.h"

#include "base/strings.h"

namespace zar::virtualvolume {

Result<ProviderRef> ParseProviderRef(std::string_view ref) {
  std::string_view t = base::TrimSpace(ref);
  if (base::HasPrefix(t, kPluginPrefix)) {
    std::string_view id = base::TrimSpace(t.substr(kPluginPrefix.size()));
    if (id.empty()) return Fail(Errorf("%w: empty plugin id", ErrInvalidProviderRef));
    return ProviderRef{std::string(kKindPlugin), std::string(id)};
  }
  if (base::HasPrefix(t, kStubPrefix)) {
    std::string_view name = base::TrimSpace(t.substr(kStubPrefix.size()));
    if (name.empty()) return Fail(Errorf("%w: empty stub name", ErrInvalidProviderRef));
    return ProviderRef{std::string(kKindStub), std::string(name)};
  }
  return Fail(Errorf("%w: %q", ErrInvalidProviderRef, t));
}

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Status required(std::string_view value, const char* what) {
  if (blank(value)) return Fail(Errorf("%w: %s is required", ErrInvalidRequest, what));
  return {};
}

Status checkRef(std::string_view ref) {
  auto parsed = ParseProviderRef(ref);
  if (!parsed) return Fail(parsed.error());
  return {};
}

}  // namespace

Status ValidateListRequest(const ListRequest& req) {
  ZAR_CHECK(required(req.Provider, "provider"));
  ZAR_CHECK(required(req.VolumeID, "volumeId"));
  ZAR_CHECK(required(req.Source, "source"));
  return checkRef(req.Provider);
}

Status ValidateReadRequest(const ReadRequest& req) {
  ZAR_CHECK(required(req.Provider, "provider"));
  ZAR_CHECK(required(req.VolumeID, "volumeId"));
  ZAR_CHECK(required(req.Source, "source"));
  ZAR_CHECK(required(req.Container, "container"));
  ZAR_CHECK(required(req.ChildRel, "childRel"));
  return checkRef(req.Provider);
}

int64_t ChildrenLimit(const Caps& caps) {
  if (caps.MaxChildren <= 0 || caps.MaxChildren > kMaxChildren) return kMaxChildren;
  return caps.MaxChildren;
}

}  // namespace zar::virtualvolume
