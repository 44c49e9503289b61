#include "config/basemap.h"

#include <algorithm>

#include "base/strings.h"
#include "config/url.h"

namespace zar::config {

using base::TrimSpace;

Result<MapsLive> ResolveLive(std::string_view provider, std::string_view style, std::string_view attribution) {
  std::string p = base::ToLowerAscii(TrimSpace(provider));
  if (p.empty() || p == "osm") p = "openstreetmap";
  std::string s(TrimSpace(style));
  std::string a(TrimSpace(attribution));
  if (p == "openstreetmap" || p == "openfreemap") {
    if (s.empty()) s = std::string(p == "openstreetmap" ? kOpenStreetMapStyle : kOpenFreeMapStyle);
    if (a.empty()) a = std::string(kOpenStreetMapAttribution);
    return MapsLive{p, s, a};
  }
  if (!s.empty() && !a.empty()) return MapsLive{p, s, a};
  if (p == "custom") return Fail("maps: live needs a style URL and attribution");
  return Fail(Errorf("maps: unknown live provider %q", provider));
}

std::string OriginFromURL(std::string_view url) {
  auto u = internal::parseURL(TrimSpace(url));
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https")) return {};
  return u->Scheme + "://" + u->Host;
}

std::vector<std::string> MapsCSPOrigins(std::string_view mode, std::string_view provider, std::string_view style,
                                        std::string_view attribution, const std::vector<std::string>& hosted) {
  std::vector<std::string> out;
  std::string m = NormalizeMapsMode(mode);
  if (m == "live") {
    auto live = ResolveLive(provider, style, attribution);
    if (!live) return out;
    if (std::string o = OriginFromURL(live->Style); !o.empty()) out.push_back(std::move(o));
  } else if (m == "hosted") {
    for (const auto& h : hosted) {
      std::string o = OriginFromURL(h);
      if (!o.empty() && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace zar::config
