// The records every part of remote sync shares: remotes, bindings, transferred objects
// and listeners as the sync store keeps them, the listing and put-condition values of
// the storage adapters, and the bodies of the manifest extension. Plain values, safe to
// copy between threads; the mapping methods of Binding are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::remotes {

// One configured storage place. Credentials are not part of it: they live in the
// project configuration under the remote's id.
struct Remote {
  std::string ID;
  std::string Name;
  std::string Provider;  // one of NormalizeProvider's answers
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string PublicBase;
  bool PathStyle = false;
  base::Time CreatedAt;
  std::string AuthMode;  // from the configuration, never stored

  bool operator==(const Remote&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Remote::ID), Field("name", &Remote::Name), Field("provider", &Remote::Provider),
                        Field("endpoint", &Remote::Endpoint), Field("region", &Remote::Region),
                        Field("bucket", &Remote::Bucket), Field("publicBase", &Remote::PublicBase),
                        Field("pathStyle", &Remote::PathStyle), Field("createdAt", &Remote::CreatedAt),
                        Field("authMode", &Remote::AuthMode, json::OmitEmpty));
  }
};

// One local file or folder tied to a remote. Only the kinds "file" and "folder" map
// anything; every other kind covers nothing.
struct Binding {
  std::string ID;
  std::string RemoteID;
  std::string Kind;  // "file" or "folder"
  std::string Path;  // "@<volume>/<rel>", or a bare relative path in older rows
  std::string Prefix;  // as entered; normalised on every use
  base::Time CreatedAt;

  // The bound path relative to its volume root, canonical.
  std::string RelPath() const;
  // Whether the binding covers a local path (relative to the volume root).
  bool Covers(std::string_view path) const;
  // The remote key of a covered local path; none when the path is not covered.
  std::optional<std::string> RemoteKey(std::string_view path) const;
  // The local path of a remote key; none when the key does not belong to the binding.
  std::optional<std::string> LocalPath(std::string_view key) const;

  bool operator==(const Binding&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Binding::ID), Field("remoteId", &Binding::RemoteID),
                        Field("kind", &Binding::Kind), Field("path", &Binding::Path),
                        Field("prefix", &Binding::Prefix), Field("createdAt", &Binding::CreatedAt));
  }
};

// What the store remembers of one file pushed or pulled through a binding.
struct Object {
  std::string ID;
  std::string BindingID;
  std::string Path;  // relative to the volume root, no volume id
  std::string RemoteKey;
  std::string ETag;
  std::string ContentHash;
  int64_t Size = 0;
  base::Time LastPush;
  // The remote's modification time (Unix seconds) as listed after the last transfer, on
  // transports whose listings carry no ETag; 0 when unknown. Kept out of the JSON form.
  int64_t RemoteModified = 0;

  bool operator==(const Object&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Object::ID), Field("bindingId", &Object::BindingID), Field("path", &Object::Path),
                        Field("remoteKey", &Object::RemoteKey), Field("etag", &Object::ETag),
                        Field("contentHash", &Object::ContentHash, json::OmitEmpty), Field("size", &Object::Size),
                        Field("lastPush", &Object::LastPush));
  }
};

// A project folder this program serves to peers.
struct Listener {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Prefix;
  bool Enabled = false;
  base::Time CreatedAt;

  bool operator==(const Listener&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Listener::ID), Field("name", &Listener::Name), Field("path", &Listener::Path),
                        Field("prefix", &Listener::Prefix), Field("enabled", &Listener::Enabled),
                        Field("createdAt", &Listener::CreatedAt));
  }
};

// One entry of a listing.
struct ListedObject {
  std::string Key;  // full key within the bucket, prefix included
  int64_t Size = 0;
  std::string ETag;  // as the transport reports it
  int64_t Modified = 0;  // Unix seconds, where a listing without ETags gives it; else 0
  bool operator==(const ListedObject&) const = default;
};

// The state of the remote object a put expects; both empty means no expectation.
struct PutCond {
  std::string IfMatch;
  std::string IfNoneMatch;  // "*": the key must not exist yet
  bool operator==(const PutCond&) const = default;
};

// What a manifest-capable server says of itself.
struct ProtocolInfo {
  std::string Protocol;
  int Version = 0;
  bool Read = false;
  bool Write = false;
  int64_t MaxPut = 0;
  std::string Hash;

  bool operator==(const ProtocolInfo&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("protocol", &ProtocolInfo::Protocol), Field("version", &ProtocolInfo::Version),
                        Field("read", &ProtocolInfo::Read), Field("write", &ProtocolInfo::Write),
                        Field("maxPut", &ProtocolInfo::MaxPut), Field("hash", &ProtocolInfo::Hash));
  }
};

// One file of a manifest.
struct ManifestFile {
  std::string Path;
  int64_t Size = 0;
  std::string Hash;  // a content-hash string

  bool operator==(const ManifestFile&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &ManifestFile::Path), Field("size", &ManifestFile::Size),
                        Field("hash", &ManifestFile::Hash));
  }
};

// The complete file list of a folder.
struct Manifest {
  std::string Protocol;
  int Version = 0;
  std::string Revision;
  std::vector<ManifestFile> Files;

  bool operator==(const Manifest&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("protocol", &Manifest::Protocol), Field("version", &Manifest::Version),
                        Field("revision", &Manifest::Revision), Field("files", &Manifest::Files, json::NullIfEmpty));
  }
};

// "\" as "/", no leading or trailing "/"; inner doubled slashes stay.
std::string normalizePrefix(std::string_view prefix);
// The public URL of a key under base; "" when base is empty (no public URL).
std::string JoinPublicURL(std::string_view base, std::string_view key);

}  // namespace zar::remotes
