// An editor's discovery document and the choice of its action for a file: fetching
// (5 s, no redirects, at most 1 MiB), reading the actions that lie on the editor's
// public origin, caching them in the session store, and the origin tests they pass.
// Pure functions except wopiActionURL, which fetches; all safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/client.h"
#include "server/api/wopi/store.h"

namespace zar::server::api::wopi {

inline const Sentinel ErrWOPIActionUnavailable{"WOPI action unavailable"};
inline constexpr size_t kDiscoveryMaxBytes = 1048576;

// Lower-cased scheme, "://" and lower-cased host (port as written) of a URL; "" when
// the text does not parse or has no host.
std::string canonicalOrigin(std::string_view text);
// The host without its port; when no port splits off, the text without enclosing
// brackets.
std::string discoveryHostname(std::string_view host);
// Whether an action URL lies on the editor's public origin (canonical form): http
// only on a loopback host, https anywhere.
bool sameWOPIOrigin(const net::URL& u, std::string_view public_origin);
// The actions of a discovery document that lie on public_origin (the editor's
// configured origin, as written). "invalid editor discovery XML: ..." or "editor
// discovery contains no safe actions".
Result<wopiActions> collectDiscoveryActions(std::string_view xml, std::string_view public_origin);
// The action URL for extension and mode: the mode's own action, else for "view" an
// "edit" one; else ErrWOPIActionUnavailable.
Result<std::string> chooseWOPIAction(const wopiActions& actions, std::string_view extension, std::string_view mode);
// The action of editor id for extension and mode, from store's cache when fresh,
// else from the editor's discovery document (cached on success).
Result<std::string> wopiActionURL(wopiSessionStore& store, const base::Context& ctx, std::string_view id,
                                  std::string_view extension, std::string_view mode,
                                  const config::EditingService& service);

}  // namespace zar::server::api::wopi
