#include "server/api/wopi/discovery.h"

#include <span>
#include <vector>

#include "base/strings.h"
#include "server/origin.h"
#include "xmlstream/reader.h"

namespace zar::server::api::wopi {

namespace {

struct rawAction {
  std::string name, ext, urlsrc;
};

// The action elements of root > net-zone > app > action, matched by their local names
// whatever namespace they are in; only those three child levels are read.
class discoveryParse : public xmlstream::Handler {
 public:
  std::vector<rawAction> actions;

  Status StartElement(const xmlstream::Name& name, std::span<const xmlstream::Attribute> attrs) override {
    ++depth_;
    if (depth_ == 2) {
      in_zone_ = name.Local == "net-zone";
    } else if (depth_ == 3) {
      in_app_ = in_zone_ && name.Local == "app";
    } else if (depth_ == 4 && in_app_ && name.Local == "action") {
      rawAction a;
      for (const xmlstream::Attribute& at : attrs) {
        if (at.Name.Local == "name") a.name = at.Value;
        else if (at.Name.Local == "ext") a.ext = at.Value;
        else if (at.Name.Local == "urlsrc") a.urlsrc = at.Value;
      }
      actions.push_back(std::move(a));
    }
    return {};
  }

  Status EndElement(const xmlstream::Name&) override {
    if (depth_ == 2) in_zone_ = false;
    if (depth_ == 3) in_app_ = false;
    --depth_;
    return {};
  }

 private:
  int depth_ = 0;
  bool in_zone_ = false, in_app_ = false;
};

Result<std::vector<rawAction>> parseDiscovery(std::string_view xml) {
  discoveryParse p;
  ZAR_CHECK(xmlstream::Read(xml, p));
  return std::move(p.actions);
}

// The words of s between runs of white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\r\n\v\f").find(s[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < s.size() && std::string_view(" \t\r\n\v\f").find(s[i]) == std::string_view::npos) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view trimDot(std::string_view s) { return base::HasPrefix(s, ".") ? s.substr(1) : s; }

}  // namespace

std::string canonicalOrigin(std::string_view text) {
  auto u = net::ParseURL(text);
  if (!u || u->Host.empty()) return "";
  return base::ToLowerAscii(u->Scheme) + "://" + base::ToLowerAscii(u->Host);
}

std::string discoveryHostname(std::string_view host) {
  // Go's SplitHostPort: "[host]:port" or "host:port" with no other colon in host.
  if (base::HasPrefix(host, "[")) {
    size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string_view::npos) {
      return std::string(host.substr(1, close - 1));
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
      return std::string(host.substr(0, colon));
    }
  }
  while (base::HasPrefix(host, "[")) host.remove_prefix(1);
  while (base::HasSuffix(host, "]")) host.remove_suffix(1);
  return std::string(host);
}

bool sameWOPIOrigin(const net::URL& u, std::string_view public_origin) {
  if (public_origin.empty() || u.Host.empty()) return false;
  std::string scheme = base::ToLowerAscii(u.Scheme);
  if (scheme != "http" && scheme != "https") return false;
  if (scheme == "http" && !isLoopbackHost(discoveryHostname(u.Host))) return false;
  return scheme + "://" + base::ToLowerAscii(u.Host) == public_origin;
}

Result<wopiActions> collectDiscoveryActions(std::string_view xml, std::string_view public_origin) {
  auto raw = parseDiscovery(xml);
  if (!raw) return Fail(Errorf("invalid editor discovery XML: %w", raw.error()));
  const std::string origin = canonicalOrigin(public_origin);
  wopiActions actions;
  for (const rawAction& a : *raw) {
    std::string name = base::ToLowerAscii(base::TrimSpace(a.name));
    if (name != "edit" && name != "view") continue;
    if (a.urlsrc.empty()) continue;
    auto u = net::ParseURL(a.urlsrc);
    if (!u || u->HasUser || !u->Fragment.empty()) continue;
    if (!sameWOPIOrigin(*u, origin)) continue;
    const std::string url = u->String();
    for (const std::string& word : words(a.ext)) {
      std::string ext(trimDot(base::ToLowerAscii(word)));
      if (ext.empty()) continue;
      actions[ext][name] = url;
    }
  }
  if (actions.empty()) return Fail("editor discovery contains no safe actions");
  return actions;
}

Result<std::string> chooseWOPIAction(const wopiActions& actions, std::string_view extension, std::string_view mode) {
  auto it = actions.find(std::string(trimDot(base::ToLowerAscii(extension))));
  if (it == actions.end()) return Fail(ErrWOPIActionUnavailable);
  if (auto a = it->second.find(std::string(mode)); a != it->second.end()) return a->second;
  if (mode == "view") {
    if (auto a = it->second.find("edit"); a != it->second.end()) return a->second;
  }
  return Fail(ErrWOPIActionUnavailable);
}

Result<std::string> wopiActionURL(wopiSessionStore& store, const base::Context& ctx, std::string_view id,
                                  std::string_view extension, std::string_view mode,
                                  const config::EditingService& service) {
  if (extension.empty() || (mode != "view" && mode != "edit")) return Fail(ErrWOPIActionUnavailable);
  const std::string& address = service.InternalAddress.empty() ? service.PublicOrigin : service.InternalAddress;
  auto base_url = net::ParseURL(address);
  if (!base_url || base_url->Host.empty() || base_url->HasUser) return Fail("invalid configured editor address");
  net::URL discovery;
  discovery.Scheme = base_url->Scheme;
  discovery.Host = base_url->Host;
  discovery.RawPath = "/hosting/discovery";
  const std::string discovery_url = discovery.String();

  std::string key = std::string(id) + '\0' + discovery_url + '\0' + service.PublicOrigin;
  if (auto cached = store.discoveryActions(key)) return chooseWOPIAction(*cached, extension, mode);

  net::FetchOptions opts;
  opts.Timeout = std::chrono::seconds(5);
  opts.MaxBody = kDiscoveryMaxBytes;
  opts.WantBody = [](int status, int64_t length) {
    return status == 200 && length <= static_cast<int64_t>(kDiscoveryMaxBytes);
  };
  auto resp = net::Get(ctx, discovery_url, opts);
  if (!resp) return Fail(resp.error());
  if (resp->Status != 200 || resp->ContentLength > static_cast<int64_t>(kDiscoveryMaxBytes)) {
    return Fail(Errorf("editor discovery returned HTTP %d", resp->Status));
  }
  if (resp->BodyExceeded) return Fail("editor discovery response is invalid or too large");
  auto actions = ZAR_TRY(collectDiscoveryActions(resp->Body, service.PublicOrigin));
  store.cacheDiscovery(key, actions);
  return chooseWOPIAction(actions, extension, mode);
}

}  // namespace zar::server::api::wopi
