// The read side of the reference graph of one index store: which files refer to a
// path (backlinks), the same with each reference's state (inbound references), the
// references that point at nothing (broken references), the links that follow a moved
// path and the sidecar index. Read-only queries on the store's reader pool, outside
// any write; stateless and safe to call from any number of threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/refcheck.h"

namespace zar::files {

class Store;

// Inbound states besides the link states: a checked target that is fine or gone.
inline constexpr const char* kInboundOK = "ok";
inline constexpr const char* kInboundMissing = "missing";

// One reference to a path with its state.
struct InboundRef {
  std::string Path;      // the referring file, as a path key
  std::string Via;       // "link", "canvas", "article", "meta", "sitetree", "layout"
  std::string Label;     // node id, block key, structured label; empty for links
  std::string Location;  // "/target", "node:<id>", "block:<key>" or a JSON pointer
  std::string Target;    // as stored in the reference table
  std::string State;

  bool operator==(const InboundRef&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("path", &InboundRef::Path), Field("via", &InboundRef::Via),
                        Field("label", &InboundRef::Label, OmitEmpty),
                        Field("location", &InboundRef::Location, OmitEmpty),
                        Field("target", &InboundRef::Target, OmitEmpty), Field("state", &InboundRef::State));
  }
};

// A document (article, note, typed document or sidecar) and the block key that refers.
struct ArticleBacklink {
  std::string Path;
  std::string Block;

  bool operator==(const ArticleBacklink&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &ArticleBacklink::Path), json::Field("block", &ArticleBacklink::Block));
  }
};

// A canvas and the node that refers.
struct CanvasBacklink {
  std::string Path;
  std::string Node;

  bool operator==(const CanvasBacklink&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &CanvasBacklink::Path), json::Field("node", &CanvasBacklink::Node));
  }
};

// A link file that points at the path; its one member is written under "Path".
struct LinkBacklink {
  std::string Path;

  bool operator==(const LinkBacklink&) const = default;
  static constexpr auto JsonFields() { return json::Fields(json::Field("Path", &LinkBacklink::Path)); }
};

// A link file with its stored target and kind; never serialised.
struct LinkTargetBacklink {
  std::string Path;
  std::string Target;
  std::string TargetKind;

  bool operator==(const LinkTargetBacklink&) const = default;
};

// A broken reference of a canvas; Reason is a check state of CheckRefTarget.
struct BrokenCanvasRef {
  std::string Canvas;
  std::string Node;
  std::string Target;  // stored form, empty when it has none
  std::string Reason;

  bool operator==(const BrokenCanvasRef&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("canvas", &BrokenCanvasRef::Canvas), Field("node", &BrokenCanvasRef::Node),
                        Field("target", &BrokenCanvasRef::Target),
                        Field("reason", &BrokenCanvasRef::Reason, json::OmitEmpty));
  }
};

// The inbound state of a check state: "" is "ok", the volume states keep their
// names, everything else is "missing".
std::string inboundState(std::string_view check_state);
// The path key of a referring file: an '@' path unchanged, a bare one in the home volume.
std::string linkPathKey(std::string_view path);

// Every reference to path (any lookup form) with a fresh state, sorted by via, path,
// label, location; env may be null (no roots).
Result<std::vector<InboundRef>> InboundRefs(const Store& store, std::string_view path, const RefCheckEnv* env);
// Every reference of the index whose state is not "ok", of files at or under scope
// (a stored path; empty for all), sorted by path then location; env may be null.
Result<std::vector<InboundRef>> BrokenRefs(const Store& store, std::string_view scope, const RefCheckEnv* env);

// The documents whose article references name path, ordered by path then block.
Result<std::vector<ArticleBacklink>> ArticlesReferencing(const Store& store, std::string_view path);
// The canvases whose file nodes name path, ordered by path then node.
Result<std::vector<CanvasBacklink>> CanvasesReferencing(const Store& store, std::string_view path);
// Every canvas reference whose target check reports a reason; env may be null.
Result<std::vector<BrokenCanvasRef>> BrokenCanvasRefs(const Store& store, const RefCheckEnv* env);
// The link files whose stored target is path, ordered by path.
Result<std::vector<LinkBacklink>> LinksReferencing(const Store& store, std::string_view path);
// The link files whose target is path or, for a folder, lies under it, ordered by path.
// out holds the rows read before a failure, which the error then reports.
Status LinksReferencingTargetMove(const Store& store, std::string_view path, bool is_dir,
                                  std::vector<LinkTargetBacklink>& out);
// A moved, removed or new path whose link files are wanted, and whether it is a folder.
struct TargetMove {
  std::string_view Path;
  bool IsDir = false;
};
// LinksReferencingTargetMove of each move in turn, one after the other in out, all read
// from one snapshot.
Status LinksReferencingTargetMoves(const Store& store, const std::vector<TargetMove>& moves,
                                   std::vector<LinkTargetBacklink>& out);
// Target (stored form, and bare form for home targets) -> the sidecars that refer to it.
Result<std::map<std::string, std::vector<std::string>>> MetaRefIndex(const Store& store);

// The exact forms and folder patterns of a move query, in binding order.
struct RefMoveTarget {
  std::string Value;
  bool Pattern = false;  // LIKE ? ESCAPE '\' rather than =
};
std::vector<RefMoveTarget> refMoveTargets(std::string_view path, bool is_dir);

}  // namespace zar::files
