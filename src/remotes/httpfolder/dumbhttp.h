// The dumb HTTP folder protocol ("daz-odev-ezaz" version 1) and this program's server
// side of it: one folder read and written over plain HTTP with nothing but a shared
// key. A request names its operation in the query (info, manifest, file) and, for a
// file, its path relative to the served folder. The server keeps no state between
// requests: every manifest walks and hashes the folder again, and a write goes through
// a ".zar-tmp-" file renamed over its target. Paths are checked on the text and then
// opened one folder at a time without following links, so a link inside the served
// folder never leads a peer out of it. Every function here is safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "remotes/records.h"

namespace zar::remotes {

inline const Sentinel ErrInvalidSyncPath{"invalid sync path"};
inline const Sentinel ErrInvalidRemoteBucket{"invalid remote bucket"};
inline const Sentinel ErrManifestTooLarge{"sync manifest too large"};

inline constexpr int64_t kDumbHTTPMaxPut = 33554432;
inline constexpr size_t kDumbHTTPMaxFiles = 10000;
inline constexpr size_t kDumbHTTPMaxPath = 1024;
// The name start of files a PUT in progress writes; never listed, never writable.
inline constexpr std::string_view kDumbHTTPTempPrefix = ".zar-tmp-";
inline constexpr std::string_view kSyncKeyHeader = "X-Zar-Sync-Key";
inline constexpr std::string_view kSyncHashHeader = "X-Zar-Sync-Hash";

// What one request is served with, built from the caller's settings.
struct dumbHTTPHandler {
  std::string root;      // the served folder; made absolute and clean before use
  std::string key;       // the shared key; empty refuses everything
  bool read = false;     // manifests and file reads
  bool write = false;    // file writes
  std::string reserved;  // a base name never listed nor written; "" for none

  void writeInfo(net::ResponseWriter& w) const;
  void serveManifest(net::ResponseWriter& w, net::Request& r, std::string_view bucket) const;
  void serveFile(net::ResponseWriter& w, net::Request& r, std::string_view bucket) const;
  void getFile(net::ResponseWriter& w, std::string_view bucket, std::string_view rel) const;
  void putFile(net::ResponseWriter& w, net::Request& r, std::string_view bucket, std::string_view rel) const;
};

// Answers r completely. bucket is the subfolder of root the request works in ("" for
// root itself; "\" and stray "/" around it allowed).
void ServeDumbHTTP(net::ResponseWriter& w, net::Request& r, std::string_view bucket, std::string_view root,
                   std::string_view key, bool read, bool write, std::string_view reserved);

// The regular files of the scoped root (created when missing) sorted by path, each with
// its size and SHA-256. Links are neither listed nor followed; ".zar-tmp-" files, the
// reserved name and paths outside the relative-path form are left out. More than
// 10000 files is ErrManifestTooLarge.
Result<std::vector<ManifestFile>> scanDumbHTTPFiles(const dumbHTTPHandler& h, std::string_view bucket);
// The manifest of files: a sorted copy (none for an empty list) with its revision.
Manifest BuildManifest(const std::vector<ManifestFile>& files);
// "sha256:" and the digest of the list's compact JSON ("null" when empty).
std::string ManifestRevision(const std::vector<ManifestFile>& files);
// ErrInvalidSyncPath unless path is 1 to 1024 bytes of non-empty segments other than
// "." and "..", joined by "/", with no backslash or NUL byte.
Status validateDumbHTTPRelPath(std::string_view path);
// The root joined with the normalised bucket; ErrInvalidRemoteBucket when the bucket is
// not in the relative-path form or escapes the root.
Result<std::string> dumbHTTPScopedRoot(const dumbHTTPHandler& h, std::string_view bucket);
// The absolute path of rel below the scoped root, its folders as they are on disk now:
// ErrInvalidSyncPath when rel is not in the relative-path form, escapes, or passes
// through a symbolic link (the scoped root itself may be one).
Result<std::string> resolveDumbHTTPPath(const dumbHTTPHandler& h, std::string_view bucket, std::string_view rel);

// status and value as HTML-safe JSON with a newline, as application/json.
template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& value);
// status and {"error":"<message>"} without a newline, as application/json.
void writeDumbHTTPError(net::ResponseWriter& w, int status, std::string_view message);

// What read(out, n) gives until it answers 0 or limit bytes are held, so a source of
// any length costs at most limit bytes; hint (a declared length, or 0) sizes the buffer.
template <class F>
Result<std::string> readUpTo(int64_t hint, size_t limit, F&& read) {
  std::string bytes;
  size_t room = hint > 0 ? std::min(static_cast<size_t>(hint) + 1, limit) : std::min<size_t>(65536, limit);
  std::optional<Error> failed;
  for (;;) {
    const size_t len = bytes.size();
    if (len == room) {
      if (room >= limit) break;
      room = std::min(limit, room * 2);
    }
    size_t got = 0;
    // Read straight into the string's new room: a body of 32 MiB is not zeroed first.
    bytes.resize_and_overwrite(room, [&](char* p, size_t n) {
      auto r = read(p + len, n - len);
      if (!r) {
        failed = r.error();
        return len;
      }
      got = *r;
      return len + got;
    });
    if (failed) return Fail(*failed);
    if (got == 0) break;
  }
  return bytes;
}

template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& value) {
  auto text = json::Encode(value);
  if (!text) {
    writeDumbHTTPError(w, 500, text.error().Message());
    return;
  }
  text->push_back('\n');
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(*text);
}

}  // namespace zar::remotes
