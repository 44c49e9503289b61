// Virtual volume providers: the references that name them, the records a provider
// is asked with and answers with (also the JSON that provider plugins receive and
// return), their checks, and the Provider interface. Records are plain values; the
// functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::virtualvolume {

// No provider serves the reference.
inline const Sentinel ErrUnknownProvider{"virtual volume: unknown provider"};
// The reference has neither form, or an empty id or name.
inline const Sentinel ErrInvalidProviderRef{"virtual volume: invalid provider reference"};
// A request lacks a field, a path lies outside the volume or its source, or a
// provider's answer breaks the contract.
inline const Sentinel ErrInvalidRequest{"virtual volume: invalid request"};
// A listing has more children than its limit allows, or came back truncated where
// a whole listing was needed.
inline const Sentinel ErrCapExceeded{"virtual volume: cap exceeded"};

// The two forms of a reference and their kinds.
inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kStubPrefix = "stub:";
inline constexpr std::string_view kKindPlugin = "plugin";
inline constexpr std::string_view kKindStub = "stub";

// "file" (a member with content) or "container" (an entry that can be listed further).
using ChildKind = std::string;
inline constexpr std::string_view kChildFile = "file";
inline constexpr std::string_view kChildContainer = "container";

// Most children one listing returns, whatever a request asks for.
inline constexpr int64_t kMaxChildren = 1000;

// The limits of one listing.
struct Caps {
  int64_t MaxChildren = 0;  // 0 or less means kMaxChildren; more counts as kMaxChildren
  int64_t MaxDepth = 0;     // depth hint handed to the provider

  bool operator==(const Caps&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("maxChildren", &Caps::MaxChildren, json::OmitEmpty),
                        json::Field("maxDepth", &Caps::MaxDepth, json::OmitEmpty));
  }
};

// One listing: the source folder itself (Container empty or equal to Source), or
// one member folder of a container.
struct ListRequest {
  std::string Provider;   // provider reference of the volume
  std::string VolumeID;   // id of the virtual volume
  std::string Source;     // stored project path of the volume's source folder
  std::string Container;  // stored project path of the container file to list
  std::string ParentRel;  // member folder inside the container, "/"-separated, clean
  virtualvolume::Caps Caps;

  bool operator==(const ListRequest&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("provider", &ListRequest::Provider),
                        json::Field("volumeId", &ListRequest::VolumeID),
                        json::Field("source", &ListRequest::Source),
                        json::Field("container", &ListRequest::Container, json::OmitEmpty),
                        json::Field("parentRel", &ListRequest::ParentRel, json::OmitEmpty),
                        json::Field("caps", &ListRequest::Caps));
  }
};

// One listed entry.
struct Child {
  std::string Name;  // last segment of Rel
  // Path from the volume's root: the container's name at the root; inside a
  // container, its name, "/", the listed member folder and "/" when not empty, then Name.
  std::string Rel;
  ChildKind Kind;
  int64_t Size = 0;  // bytes, never negative
  std::string Mime;

  bool operator==(const Child&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Child::Name), json::Field("rel", &Child::Rel),
                        json::Field("kind", &Child::Kind), json::Field("size", &Child::Size, json::OmitEmpty),
                        json::Field("mime", &Child::Mime, json::OmitEmpty));
  }
};

// The direct children of a listed folder, in the provider's order.
struct ListResult {
  std::vector<Child> Children;
  bool Truncated = false;  // more children exist than were returned

  bool operator==(const ListResult&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("children", &ListResult::Children, json::NullIfEmpty),
                        json::Field("truncated", &ListResult::Truncated, json::OmitEmpty));
  }
};

// One member read.
struct ReadRequest {
  std::string Provider;
  std::string VolumeID;
  std::string Source;
  std::string Container;  // project path of the container file
  std::string ChildRel;   // member path inside the container, such as docs/readme.txt

  bool operator==(const ReadRequest&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("provider", &ReadRequest::Provider),
                        json::Field("volumeId", &ReadRequest::VolumeID),
                        json::Field("source", &ReadRequest::Source),
                        json::Field("container", &ReadRequest::Container),
                        json::Field("childRel", &ReadRequest::ChildRel));
  }
};

// A member's whole content. Bytes never goes to JSON: plugins hand content over as
// blobs, from which the plugin host builds this record.
struct ReadResult {
  std::string Bytes;
  std::string Mime;
  int64_t Size = 0;  // length of the content

  bool operator==(const ReadResult&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("mime", &ReadResult::Mime, json::OmitEmpty),
                        json::Field("size", &ReadResult::Size));
  }
};

// A parsed reference: kind "plugin" with a plugin id, or kind "stub" with a name.
struct ProviderRef {
  std::string Kind;
  std::string ID;

  bool operator==(const ProviderRef&) const = default;
};

// Parses "plugin:<id>" or "stub:<name>" (prefixes case-sensitive, blanks trimmed).
Result<ProviderRef> ParseProviderRef(std::string_view ref);
// Checks provider, volume id and source in that order, then the reference.
Status ValidateListRequest(const ListRequest& req);
// Checks provider, volume id, source, container and child path in that order, then the reference.
Status ValidateReadRequest(const ReadRequest& req);
// The number of children a listing with these caps may return: 1..kMaxChildren.
int64_t ChildrenLimit(const Caps& caps);

// Lists and reads the members of containers. Implementations are shared between
// threads and must be safe to call concurrently; ctx carries cancellation.
class Provider {
 public:
  virtual ~Provider() = default;
  // The direct children of the folder the request names.
  virtual Result<ListResult> ListChildren(const base::Context& ctx, const ListRequest& req) = 0;
  // One member's whole content.
  virtual Result<ReadResult> ReadChild(const base::Context& ctx, const ReadRequest& req) = 0;
};

}  // namespace zar::virtualvolume
