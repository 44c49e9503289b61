#include "files/docs/layout.h"

#include <set>

#include "base/pathutil.h"
#include "files/docs/canvas.h"
#include "files/docs/docread.h"
#include "files/index/store_internal.h"

namespace zar::files {
namespace {

const DocKind kLayoutKind{&IsLayout, &ErrNotLayout, &ErrReadLayout};

}  // namespace

Status JsonDecode(json::Parser& p, LayoutRegion& r) { return decodeDocObject(p, r, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, LayoutView& v) { return decodeDocObject(p, v, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, LayoutSlot& s) { return decodeDocObject(p, s, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, LayoutAsset& a) { return decodeDocObject(p, a, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, LayoutEach& e) { return decodeDocObject(p, e, KeyMatch::Fold); }
Status JsonDecode(json::Parser& p, Layout& l) { return decodeDocObject(p, l, KeyMatch::Exact); }

bool IsLayout(std::string_view path) { return base::LowerExt(path) == ".layout"; }

Result<Layout> ReadLayout(std::string_view root, std::string_view rel) {
  std::string bytes = ZAR_TRY(readDocumentFile(root, rel, kLayoutKind));
  return ParseLayout(bytes);
}

Result<Layout> ParseLayout(std::string_view bytes) {
  if (!startsObject(bytes)) return Fail(ErrReadLayout);
  Layout l;
  if (!json::Decode(bytes, l) || !validateLayout(l)) return Fail(ErrReadLayout);
  return l;
}

bool validateLayout(const Layout& l) {
  // Every view is collected first: a slot may name a view listed after it.
  std::set<std::string_view> views;
  if (l.Views) {
    for (const LayoutView& v : *l.Views) {
      if (v.ID.empty() || !views.insert(v.ID).second) return false;
      if (v.MinWidth && *v.MinWidth < 0) return false;
      if (v.MaxWidth && *v.MaxWidth < 0) return false;
      if (v.Regions) {
        for (const LayoutRegion& r : *v.Regions)
          if (r.ID.empty()) return false;
      }
    }
  }
  if (l.Slots) {
    std::set<std::string_view> slots;
    for (const LayoutSlot& s : *l.Slots) {
      if (s.ID.empty() || !slots.insert(s.ID).second) return false;
      if (s.Views) {
        for (const std::string& v : *s.Views)
          if (!views.count(v)) return false;
      }
    }
  }
  if (l.Assets) {
    for (const LayoutAsset& a : *l.Assets)
      if (!CanvasFileTarget(a.File)) return false;
  }
  if (l.Each) {
    std::set<std::string_view> ids;
    for (const LayoutEach& e : *l.Each)
      if (e.ID.empty() || !ids.insert(e.ID).second) return false;
  }
  return true;
}

std::string DefaultLayout() {
  return "{\n"
         "  \"title\": \"Layout\",\n"
         "  \"kind\": \"html\",\n"
         "  \"views\": [\n"
         "    { \"id\": \"desktop\", \"label\": \"Desktop\" }\n"
         "  ],\n"
         "  \"slots\": [\n"
         "    { \"id\": \"body\", \"label\": \"Body\", \"type\": \"file\", \"required\": true }\n"
         "  ]\n"
         "}\n";
}

std::string layoutIndexText(const Layout& l) {
  std::string out;
  appendIndexLine(out, l.Title);
  appendIndexLine(out, l.Kind);
  if (l.Views) {
    for (const LayoutView& v : *l.Views) {
      appendIndexLine(out, v.ID);
      appendIndexLine(out, v.Label);
    }
  }
  if (l.Slots) {
    for (const LayoutSlot& s : *l.Slots) {
      appendIndexLine(out, s.ID);
      appendIndexLine(out, s.Label);
      appendIndexLine(out, s.Notes);
    }
  }
  if (l.Assets) {
    for (const LayoutAsset& a : *l.Assets) {
      appendIndexLine(out, a.File);
      appendIndexLine(out, a.Role);
    }
  }
  if (l.Each) {
    for (const LayoutEach& e : *l.Each) {
      appendIndexLine(out, e.ID);
      appendIndexLine(out, e.Source);
    }
  }
  capIndexText(out);
  return out;
}

std::vector<StructuredRef> layoutFileRefs(const Layout& l) {
  std::vector<StructuredRef> refs;
  if (!l.Assets) return refs;
  for (size_t i = 0; i < l.Assets->size(); ++i) {
    const LayoutAsset& a = (*l.Assets)[i];
    appendStructuredRef(refs, "layout", "/assets/" + std::to_string(i) + "/file", a.Role, a.File);
  }
  return refs;
}

}  // namespace zar::files
