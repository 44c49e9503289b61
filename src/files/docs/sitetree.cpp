#include "files/docs/sitetree.h"

#include <cmath>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/canvas.h"
#include "files/docs/docread.h"
#include "files/index/store_internal.h"

namespace zar::files {
namespace {

const DocKind kSiteTreeKind{&IsSiteTree, &ErrNotSiteTree, &ErrReadSiteTree};

bool givesTarget(std::string_view value) { return CanvasFileTarget(value).has_value(); }

bool validateSiteTreeSlot(const std::string& name, const SiteTreeSlot& s) {
  if (name.empty()) return false;
  if (!s.File.empty() && !givesTarget(s.File)) return false;
  if (s.Files) {
    for (const SiteTreeFileRef& f : *s.Files)
      if (!givesTarget(f.File)) return false;
  }
  return true;
}

bool validateNode(const SiteTreeNode& n) {
  if (n.Type == "page" && base::TrimUnicodeSpace(n.Title).empty()) return false;
  if (n.Parent == n.ID) return false;
  if (n.Layout && !givesTarget(n.Layout->File)) return false;
  if (n.When && !n.When->File.empty() && !givesTarget(n.When->File)) return false;
  for (const auto& [name, slot] : n.Slots)
    if (!validateSiteTreeSlot(name, slot)) return false;
  return true;
}

std::string trimmed(const std::string* v) { return v ? std::string(base::TrimUnicodeSpace(*v)) : std::string(); }

}  // namespace

void JsonEncode(json::Writer& w, const OffFlag&) { w.Bool(false); }

Status JsonDecode(json::Parser& p, OffFlag& f) {
  f.set = false;
  if (p.SkipNull()) return {};
  bool b = false;
  ZAR_CHECK(p.ReadBool(b));
  f.set = !b;
  return {};
}

Status JsonDecode(json::Parser& p, SiteTreeFileRef& r) { return decodeDocObject(p, r, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeWhen& w) { return decodeDocObject(p, w, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeNav& n) { return decodeDocObject(p, n, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreePlace& pl) { return decodeDocObject(p, pl, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeCollect& c) { return decodeDocObject(p, c, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeSlotQuery& q) { return decodeDocObject(p, q, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeSlot& s) { return decodeDocObject(p, s, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeNode& n) { return decodeDocObject(p, n, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTreeEdge& e) { return decodeDocObject(p, e, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, SiteTree& t) { return decodeDocObject(p, t, KeyMatch::Exact); }

bool IsSiteTree(std::string_view path) { return base::LowerExt(path) == ".sitetree"; }

Result<SiteTree> ReadSiteTree(std::string_view root, std::string_view rel) {
  std::string bytes = ZAR_TRY(readDocumentFile(root, rel, kSiteTreeKind));
  return ParseSiteTree(bytes);
}

Result<SiteTree> ParseSiteTree(std::string_view bytes) {
  if (!startsObject(bytes)) return Fail(ErrReadSiteTree);
  SiteTree t;
  if (!json::Decode(bytes, t) || !validateSiteTree(t)) return Fail(ErrReadSiteTree);
  return t;
}

bool validateSiteTree(const SiteTree& t) {
  if (t.Root.empty() || !t.Nodes) return false;
  const std::vector<SiteTreeNode>& nodes = *t.Nodes;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const SiteTreeNode& n = nodes[i];
    if (n.ID.empty() || n.Type.empty()) return false;
    if (!index.emplace(n.ID, i).second) return false;
    if (!validateNode(n)) return false;
  }
  auto root = index.find(t.Root);
  if (root == index.end() || !nodes[root->second].Parent.empty()) return false;
  // Every other node must reach the root through its parents. Nodes already known to
  // reach it end a walk early, so a long chain costs linear time, not quadratic.
  std::vector<uint8_t> state(nodes.size(), 0);  // 0 unknown, 1 on the current walk, 2 reaches the root
  state[root->second] = 2;
  std::vector<size_t> walk;
  for (size_t i = 0; i < nodes.size(); ++i) {
    walk.clear();
    size_t cur = i;
    while (state[cur] != 2) {
      if (state[cur] == 1) return false;  // a cycle
      const std::string& parent = nodes[cur].Parent;
      if (parent.empty()) return false;  // a second top node
      auto it = index.find(parent);
      if (it == index.end()) return false;
      state[cur] = 1;
      walk.push_back(cur);
      cur = it->second;
    }
    for (size_t w : walk) state[w] = 2;
  }
  if (t.Edges) {
    std::set<std::string_view> ids;
    for (const SiteTreeEdge& e : *t.Edges) {
      if (e.ID.empty() || e.From.empty() || e.To.empty()) return false;
      if (!ids.insert(e.ID).second) return false;
      if (!index.count(e.From) || !index.count(e.To)) return false;
      if (e.When && !e.When->File.empty() && !givesTarget(e.When->File)) return false;
      if (e.Weight && (std::isnan(*e.Weight) || std::isinf(*e.Weight) || *e.Weight < 0)) return false;
    }
  }
  return true;
}

std::string DefaultSiteTree() {
  return "{\n"
         "  \"title\": \"Site tree\",\n"
         "  \"root\": \"home\",\n"
         "  \"nodes\": [\n"
         "    {\n"
         "      \"id\": \"home\",\n"
         "      \"type\": \"page\",\n"
         "      \"title\": \"Home\",\n"
         "      \"notes\": \"The landing page. Add children, then draw links across branches.\",\n"
         "      \"x\": 80,\n"
         "      \"y\": 80\n"
         "    }\n"
         "  ],\n"
         "  \"edges\": []\n"
         "}\n";
}

std::string CollectType(const SiteTreeCollect* c) {
  std::string v = trimmed(c ? &c->Type : nullptr);
  return v.empty() ? "article" : v;
}

std::string CollectStatus(const SiteTreeCollect* c) {
  std::string v = trimmed(c ? &c->Status : nullptr);
  if (v.empty()) return "published";
  if (v == "*") return {};
  return v;
}

std::string CollectSort(const SiteTreeCollect* c) {
  std::string v = trimmed(c ? &c->Sort : nullptr);
  return v.empty() ? "published" : v;
}

std::string CollectOrder(const SiteTreeCollect* c) {
  return base::EqualFoldAscii(trimmed(c ? &c->Order : nullptr), "asc") ? "asc" : "desc";
}

std::string siteTreeIndexText(const SiteTree& t) {
  std::string out;
  appendIndexLine(out, t.Title);
  appendIndexLine(out, t.Out);
  if (t.Nodes) {
    for (const SiteTreeNode& n : *t.Nodes) {
      appendIndexLine(out, n.Title);
      appendIndexLine(out, n.Notes);
      if (n.Layout) appendIndexLine(out, n.Layout->File);
      for (const auto& [name, s] : n.Slots) {
        appendIndexLine(out, s.File);
        appendIndexLine(out, s.Text);
        for (const auto* q : {&s.Query, &s.Pick}) {
          if (!*q) continue;
          appendIndexLine(out, (*q)->From);
          appendIndexLine(out, (*q)->Folder);
        }
        if (s.Files) {
          for (const SiteTreeFileRef& f : *s.Files) appendIndexLine(out, f.File);
        }
      }
    }
  }
  if (t.Edges) {
    for (const SiteTreeEdge& e : *t.Edges) {
      appendIndexLine(out, e.Label);
      appendIndexLine(out, e.Description);
    }
  }
  capIndexText(out);
  return out;
}

std::vector<StructuredRef> siteTreeFileRefs(const SiteTree& t) {
  std::vector<StructuredRef> refs;
  constexpr std::string_view via = "sitetree";
  if (t.Nodes) {
    for (size_t i = 0; i < t.Nodes->size(); ++i) {
      const SiteTreeNode& n = (*t.Nodes)[i];
      std::string node = "/nodes/" + std::to_string(i);
      if (n.Layout) appendStructuredRef(refs, via, node + "/layout/file", n.ID + " layout", n.Layout->File);
      if (n.When) appendStructuredRef(refs, via, node + "/when/file", n.ID + " condition", n.When->File);
      if (n.Collect) {
        appendStructuredRef(refs, via, node + "/collect/folder", n.ID + " collection", n.Collect->Folder);
      }
      for (const auto& [name, s] : n.Slots) {
        std::string slot = node + "/slots/" + json::EscapePointerToken(name);
        std::string label = n.ID + " " + name;
        appendStructuredRef(refs, via, slot + "/file", label, s.File);
        if (s.Files) {
          for (size_t k = 0; k < s.Files->size(); ++k) {
            appendStructuredRef(refs, via, slot + "/files/" + std::to_string(k) + "/file", label,
                                (*s.Files)[k].File);
          }
        }
        if (s.Query) appendStructuredRef(refs, via, slot + "/query/folder", label + " query", s.Query->Folder);
        if (s.Pick) appendStructuredRef(refs, via, slot + "/pick/folder", label + " pick", s.Pick->Folder);
      }
    }
  }
  if (t.Edges) {
    for (size_t i = 0; i < t.Edges->size(); ++i) {
      const SiteTreeEdge& e = (*t.Edges)[i];
      if (e.When) {
        appendStructuredRef(refs, via, "/edges/" + std::to_string(i) + "/when/file", e.ID + " condition",
                            e.When->File);
      }
    }
  }
  return refs;
}

}  // namespace zar::files
