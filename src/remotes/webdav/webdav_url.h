// WebDAV addressing: the canonical form of a WebDAV endpoint, the request URLs beneath
// its base URL, and the keys that the hrefs of a folder listing stand for, confined to
// the base URL and to the remote's root folder. Pure functions: no network, no state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/client.h"

namespace zar::remotes {

inline const Sentinel ErrWebDAVBackslash{"webdav: path contains a backslash"};
inline const Sentinel ErrWebDAVPathEscapes{"webdav: path escapes base"};
inline const Sentinel ErrWebDAVHrefHost{"webdav: href host escapes base"};
inline const Sentinel ErrWebDAVHrefPath{"webdav: href path escapes base"};
inline const Sentinel ErrWebDAVHrefRoot{"webdav: href escapes remote directory"};

// The endpoint as stored: trimmed, "https" for a URL written from "//" on, user
// information and fragment dropped, the query kept; ErrInvalidEndpoint when it is
// blank, unparsable, hostless (a bare host name) or neither http nor https.
Result<std::string> CanonicalWebDAVEndpoint(std::string_view endpoint);

// A path beneath the base URL's path: as the server names it and as it is sent.
struct webdavPath {
  std::string Path;     // "/" and the segments, unescaped
  std::string Escaped;  // each segment percent-encoded
};

// base_path's segments, then path's, "/" and empty segments dropped: ErrWebDAVBackslash
// for a backslash in either, ErrWebDAVPathEscapes for a ".", ".." or NUL segment.
Result<webdavPath> joinWebDAVURLPath(std::string_view base_path, std::string_view path);

// A request URL beneath the base URL.
struct webdavRequestURL {
  std::string Path;  // unescaped, as compared with hrefs
  std::string URL;   // scheme, host, escaped path and the base URL's query, as sent
};

// The URL of path beneath base (null: ErrInvalidEndpoint); dir ends it in "/".
Result<webdavRequestURL> WebDAVRequestURL(const net::URL* base, std::string_view path, bool dir);

// None when href (resolved) is on base's scheme and host and its clean path lies at or
// below base's path: ErrWebDAVHrefHost, ErrWebDAVHrefPath.
Status withinWebDAVBase(const net::URL& base, const net::URL& href);

// The key, relative to root beneath base and unescaped, that a listing's href names;
// href is resolved against base itself. ErrWebDAVHrefRoot outside root.
Result<std::string> WebDAVKeyFromHref(const net::URL* base, std::string_view root, std::string_view href);

}  // namespace zar::remotes
