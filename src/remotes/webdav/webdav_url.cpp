#include "remotes/webdav/webdav_url.h"

#include <vector>

#include "base/pathutil.h"
#include "base/strings.h"
#include "net/dialpolicy.h"
#include "net/url.h"

namespace zar::remotes {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The unescaped path of u, as the server compares it.
std::string pathOf(const net::URL& u) {
  auto decoded = net::PathUnescape(u.RawPath);
  return decoded ? *decoded : u.RawPath;
}

}  // namespace

Result<std::string> CanonicalWebDAVEndpoint(std::string_view endpoint) {
  const std::string_view text = base::TrimSpace(endpoint);
  if (text.empty()) return Fail(net::ErrInvalidEndpoint);
  auto u = net::ParseURL(text);
  if (!u || u->Host.empty()) return Fail(net::ErrInvalidEndpoint);
  if (u->Scheme.empty()) u->Scheme = "https";
  u->Scheme = base::ToLowerAscii(u->Scheme);
  if (u->Scheme != "http" && u->Scheme != "https") return Fail(net::ErrInvalidEndpoint);
  u->User.clear();
  u->HasUser = false;
  u->Fragment.clear();
  u->HasFragment = false;
  return u->String();
}

Result<webdavPath> joinWebDAVURLPath(std::string_view base_path, std::string_view path) {
  std::vector<std::string_view> segs;
  for (std::string_view part : {base_path, path}) {
    if (part.find('\\') != std::string_view::npos) return Fail(ErrWebDAVBackslash);
    std::string_view rest = trimSlashes(part);
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (seg.empty()) continue;
      if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return Fail(ErrWebDAVPathEscapes);
      segs.push_back(seg);
    }
  }
  webdavPath out;
  if (segs.empty()) return webdavPath{"/", "/"};
  for (std::string_view seg : segs) {
    out.Path += "/" + std::string(seg);
    out.Escaped += "/" + net::PathSegmentEscape(seg);
  }
  return out;
}

Result<webdavRequestURL> WebDAVRequestURL(const net::URL* base, std::string_view path, bool dir) {
  if (base == nullptr) return Fail(net::ErrInvalidEndpoint);
  webdavPath joined = ZAR_TRY(joinWebDAVURLPath(pathOf(*base), path));
  if (dir && !joined.Path.ends_with('/')) {
    joined.Path.push_back('/');
    joined.Escaped.push_back('/');
  }
  net::URL u = *base;
  u.RawPath = joined.Escaped;
  u.Fragment.clear();
  u.HasFragment = false;
  return webdavRequestURL{.Path = std::move(joined.Path), .URL = u.String()};
}

Status withinWebDAVBase(const net::URL& base, const net::URL& href) {
  if (base::ToLowerAscii(href.Scheme) != base::ToLowerAscii(base.Scheme) ||
      base::ToLowerAscii(href.Host) != base::ToLowerAscii(base.Host)) {
    return Fail(ErrWebDAVHrefHost);
  }
  const std::string path = pathOf(href);
  if (path.empty()) return Fail(ErrWebDAVHrefPath);
  std::string_view trimmed = trimTrailingSlashes(path);
  if (trimmed.empty()) trimmed = "/";
  if (base::Clean(trimmed) != trimmed) return Fail(ErrWebDAVHrefPath);
  // The base's path is kept while it is compared.
  const std::string base_path = pathOf(base);
  const std::string_view basePath = trimTrailingSlashes(base_path);
  if (basePath.empty()) return {};
  if (trimmed == basePath || (trimmed.starts_with(basePath) && trimmed.size() > basePath.size() &&
                              trimmed[basePath.size()] == '/')) {
    return {};
  }
  return Fail(ErrWebDAVHrefPath);
}

Result<std::string> WebDAVKeyFromHref(const net::URL* base, std::string_view root, std::string_view href) {
  if (base == nullptr) return Fail(net::ErrInvalidEndpoint);
  const net::URL ref = ZAR_TRY(net::ParseURL(href));
  const net::URL resolved = base->ResolveReference(ref);
  ZAR_CHECK(withinWebDAVBase(*base, resolved));

  const std::string path = pathOf(resolved);
  std::string_view rel = trimTrailingSlashes(path);
  const std::string basePath(trimTrailingSlashes(pathOf(*base)));
  rel.remove_prefix(basePath.size());
  if (rel.starts_with('/')) rel.remove_prefix(1);

  const std::string_view r = trimSlashes(root);
  if (!r.empty()) {
    if (rel == r) return std::string();
    if (!(rel.starts_with(r) && rel.size() > r.size() && rel[r.size()] == '/')) return Fail(ErrWebDAVHrefRoot);
    rel.remove_prefix(r.size() + 1);
  }
  return std::string(trimSlashes(rel));
}

}  // namespace zar::remotes
