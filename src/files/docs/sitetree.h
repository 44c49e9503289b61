// .sitetree documents: a published site as a tree of pages, collections and gates
// hanging from one root, with slots, conditions and cross-link edges; unknown keys
// kept at every level. Reading, validation, byte-ordered writing, the effective
// collection settings, and the index text and structured references the scan keeps.
// Pure functions on plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/inspector.h"
#include "files/index/record.h"

namespace zar::files {

inline const Sentinel ErrNotSiteTree{"not a site tree"};
// Every size, syntax, type and validation failure of a site tree.
inline const Sentinel ErrReadSiteTree{"could not read site tree"};

// A boolean key kept inverted: only a present false sets the flag, and a set flag is
// written back as false (public, menu).
struct OffFlag {
  bool set = false;
  constexpr operator bool() const { return set; }  // NOLINT: reads as the flag it is
  OffFlag& operator=(bool v) {
    set = v;
    return *this;
  }
};
void JsonEncode(json::Writer& w, const OffFlag& f);
Status JsonDecode(json::Parser& p, OffFlag& f);
inline bool JsonIsEmpty(const OffFlag& f) { return !f.set; }

// The records below the top match keys ignoring letter case; only exact spellings
// stay out of Extra.

// A file reference whose file is always written.
struct SiteTreeFileRef {
  std::string File;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("file", &SiteTreeFileRef::File), json::Extra(&SiteTreeFileRef::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeFileRef& r);

// A condition file; an empty file is left out on writing.
struct SiteTreeWhen {
  std::string File;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("file", &SiteTreeWhen::File, json::OmitEmpty),
                              json::Extra(&SiteTreeWhen::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeWhen& w);

// Previous and next links between collection items; absent means shown.
struct SiteTreeNav {
  std::optional<bool> Prev;
  std::optional<bool> Next;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("prev", &SiteTreeNav::Prev, json::OmitEmpty),
                              json::Field("next", &SiteTreeNav::Next, json::OmitEmpty),
                              json::Extra(&SiteTreeNav::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeNav& n);

struct SiteTreePlace {
  std::optional<bool> Dedupe;  // absent: a picked document is not picked again
  std::vector<std::string> Order;  // slot names picks fill first
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("dedupe", &SiteTreePlace::Dedupe, json::OmitEmpty),
                              json::Field("order", &SiteTreePlace::Order, json::OmitEmpty),
                              json::Extra(&SiteTreePlace::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreePlace& pl);

// Collection settings as stored; the Collect* accessors give the effective values.
struct SiteTreeCollect {
  std::string Type;
  std::string Status;
  std::string Folder;
  std::string Source;  // "" or "links"
  std::vector<std::string> Facets;
  std::string Sort;
  std::string Order;
  std::optional<SiteTreeNav> Nav;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using C = SiteTreeCollect;
    return json::SortedFields(Field("type", &C::Type, OmitEmpty), Field("status", &C::Status, OmitEmpty),
                              Field("folder", &C::Folder, OmitEmpty), Field("source", &C::Source, OmitEmpty),
                              Field("facets", &C::Facets, OmitEmpty), Field("sort", &C::Sort, OmitEmpty),
                              Field("order", &C::Order, OmitEmpty), Field("nav", &C::Nav, OmitEmpty),
                              json::Extra(&C::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeCollect& c);

// A document list (query) or documents picked one by one (pick) in a slot.
struct SiteTreeSlotQuery {
  std::string Type;
  std::string Status;
  std::string Folder;
  std::string From;  // a node whose collection settings fill what this leaves empty
  std::map<std::string, std::string> Where;
  std::string Sort;
  std::string Order;
  int64_t Limit = 0;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using Q = SiteTreeSlotQuery;
    return json::SortedFields(Field("type", &Q::Type, OmitEmpty), Field("status", &Q::Status, OmitEmpty),
                              Field("folder", &Q::Folder, OmitEmpty), Field("from", &Q::From, OmitEmpty),
                              Field("where", &Q::Where, OmitEmpty), Field("sort", &Q::Sort, OmitEmpty),
                              Field("order", &Q::Order, OmitEmpty), Field("limit", &Q::Limit, OmitEmpty),
                              json::Extra(&Q::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeSlotQuery& q);

struct SiteTreeSlot {
  std::string File;
  std::optional<std::vector<SiteTreeFileRef>> Files;
  std::string Text;
  std::optional<SiteTreeSlotQuery> Query;
  std::optional<SiteTreeSlotQuery> Pick;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = SiteTreeSlot;
    return json::SortedFields(Field("file", &S::File, OmitEmpty), Field("files", &S::Files, OmitEmpty),
                              Field("text", &S::Text, OmitEmpty), Field("query", &S::Query, OmitEmpty),
                              Field("pick", &S::Pick, OmitEmpty), json::Extra(&S::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeSlot& s);

struct SiteTreeNode {
  std::string ID;
  std::string Type;  // "page", "collection", "gate" known to the site compiler
  std::string Parent;
  std::string Title;
  std::string Notes;
  std::optional<SiteTreeFileRef> Layout;
  std::map<std::string, SiteTreeSlot> Slots;
  std::optional<SiteTreeWhen> When;
  OffFlag Private;  // key "public"
  OffFlag MenuOff;  // key "menu"
  std::optional<SiteTreeCollect> Collect;
  std::optional<SiteTreePlace> Place;
  int64_t X = 0;
  int64_t Y = 0;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using N = SiteTreeNode;
    return json::SortedFields(
        Field("id", &N::ID), Field("type", &N::Type), Field("parent", &N::Parent, OmitEmpty),
        Field("title", &N::Title, OmitEmpty), Field("notes", &N::Notes, OmitEmpty),
        Field("layout", &N::Layout, OmitEmpty), Field("slots", &N::Slots, OmitEmpty),
        Field("when", &N::When, OmitEmpty), Field("public", &N::Private, OmitEmpty),
        Field("menu", &N::MenuOff, OmitEmpty), Field("collect", &N::Collect, OmitEmpty),
        Field("place", &N::Place, OmitEmpty), Field("x", &N::X), Field("y", &N::Y), json::Extra(&N::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeNode& n);

// A cross link between two nodes (edge ids are their own name space).
struct SiteTreeEdge {
  std::string ID;
  std::string From;
  std::string To;
  std::optional<double> Weight;  // present and not null; finite, not below 0
  std::string Label;
  std::string Description;
  std::optional<SiteTreeWhen> When;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using E = SiteTreeEdge;
    return json::SortedFields(Field("id", &E::ID), Field("from", &E::From), Field("to", &E::To),
                              Field("weight", &E::Weight, OmitEmpty), Field("label", &E::Label, OmitEmpty),
                              Field("description", &E::Description, OmitEmpty), Field("when", &E::When, OmitEmpty),
                              json::Extra(&E::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTreeEdge& e);

// One .sitetree document; its five keys match exactly.
struct SiteTree {
  std::string Title;
  std::string Root;
  std::string Out;  // the compiler's output folder, a project path
  std::optional<std::vector<SiteTreeNode>> Nodes;
  std::optional<std::vector<SiteTreeEdge>> Edges;
  std::map<std::string, json::Raw> Extra;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(Field("title", &SiteTree::Title, OmitEmpty), Field("root", &SiteTree::Root),
                              Field("out", &SiteTree::Out, OmitEmpty), Field("nodes", &SiteTree::Nodes, OmitEmpty),
                              Field("edges", &SiteTree::Edges, OmitEmpty), json::Extra(&SiteTree::Extra));
  }
};
Status JsonDecode(json::Parser& p, SiteTree& t);

// True when the extension of path is ".sitetree", letter case ignored.
bool IsSiteTree(std::string_view path);
// Reads the site tree at the volume-relative rel under root (document reading rules).
Result<SiteTree> ReadSiteTree(std::string_view root, std::string_view rel);
// Decodes and validates site-tree bytes (no size limit of its own); failures are ErrReadSiteTree.
Result<SiteTree> ParseSiteTree(std::string_view bytes);
// The bytes of a new .sitetree file.
std::string DefaultSiteTree();

// The effective collection settings (c may be null).
std::string CollectType(const SiteTreeCollect* c);    // default "article"
std::string CollectStatus(const SiteTreeCollect* c);  // default "published"; "*" gives "" (any)
std::string CollectSort(const SiteTreeCollect* c);    // default "published"
std::string CollectOrder(const SiteTreeCollect* c);   // "asc" or "desc"

// True when t keeps every rule of the format (one tree hanging from the root).
bool validateSiteTree(const SiteTree& t);
// The full-text index text of a site tree, capped at 512 KiB.
std::string siteTreeIndexText(const SiteTree& t);
// The "sitetree" references of every path-bearing value, each at its JSON pointer.
std::vector<StructuredRef> siteTreeFileRefs(const SiteTree& t);

// The scan inspector "sitetree": index text and StructuredRefs of every regular
// .sitetree file that is not a managed link. Never fails the scan.
class SiteTreeInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "sitetree"; }
  bool Supports(FileContext& ctx) const override;
};

}  // namespace zar::files
