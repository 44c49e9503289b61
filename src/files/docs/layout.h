// .layout documents: one kind of page for the site compiler (views with regions, slots,
// asset files and repeat bindings), unknown keys kept at every level. Reading,
// validation, byte-ordered writing, the index text and the structured references of
// the assets. Pure functions on plain records; safe from any thread.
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

inline const Sentinel ErrNotLayout{"not a layout"};
// Every size, syntax, type and validation failure of a layout.
inline const Sentinel ErrReadLayout{"could not read layout"};

// The records below the top match keys ignoring letter case; only exact spellings
// stay out of Extra.

struct LayoutRegion {
  std::string ID;
  std::optional<std::vector<std::string>> Slots;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("id", &LayoutRegion::ID),
                              json::Field("slots", &LayoutRegion::Slots, json::OmitEmpty),
                              json::Extra(&LayoutRegion::Extra));
  }
};
Status JsonDecode(json::Parser& p, LayoutRegion& r);

// A breakpoint. A width is present when the key held a number (0 included).
struct LayoutView {
  std::string ID;
  std::string Label;
  std::optional<int64_t> MinWidth;
  std::optional<int64_t> MaxWidth;
  std::optional<std::vector<LayoutRegion>> Regions;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(Field("id", &LayoutView::ID), Field("label", &LayoutView::Label, OmitEmpty),
                              Field("minWidth", &LayoutView::MinWidth, OmitEmpty),
                              Field("maxWidth", &LayoutView::MaxWidth, OmitEmpty),
                              Field("regions", &LayoutView::Regions, OmitEmpty), json::Extra(&LayoutView::Extra));
  }
};
Status JsonDecode(json::Parser& p, LayoutView& v);

struct LayoutSlot {
  std::string ID;
  std::string Label;
  std::string Type;  // "file", "files", "text" in use
  std::optional<std::vector<std::string>> Accept;
  bool Required = false;
  std::optional<std::vector<std::string>> Views;  // view ids
  std::string Notes;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(Field("id", &LayoutSlot::ID), Field("label", &LayoutSlot::Label, OmitEmpty),
                              Field("type", &LayoutSlot::Type, OmitEmpty),
                              Field("accept", &LayoutSlot::Accept, OmitEmpty),
                              Field("required", &LayoutSlot::Required, OmitEmpty),
                              Field("views", &LayoutSlot::Views, OmitEmpty),
                              Field("notes", &LayoutSlot::Notes, OmitEmpty), json::Extra(&LayoutSlot::Extra));
  }
};
Status JsonDecode(json::Parser& p, LayoutSlot& s);

struct LayoutAsset {
  std::string Role;  // "template", "stylesheet" in use
  std::string File;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("role", &LayoutAsset::Role, json::OmitEmpty),
                              json::Field("file", &LayoutAsset::File), json::Extra(&LayoutAsset::Extra));
  }
};
Status JsonDecode(json::Parser& p, LayoutAsset& a);

// A repeat binding.
struct LayoutEach {
  std::string ID;
  std::string Source;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("id", &LayoutEach::ID),
                              json::Field("source", &LayoutEach::Source, json::OmitEmpty),
                              json::Extra(&LayoutEach::Extra));
  }
};
Status JsonDecode(json::Parser& p, LayoutEach& e);

// One .layout document; its six keys match exactly.
struct Layout {
  std::string Title;
  std::string Kind;
  std::optional<std::vector<LayoutView>> Views;
  std::optional<std::vector<LayoutSlot>> Slots;
  std::optional<std::vector<LayoutAsset>> Assets;
  std::optional<std::vector<LayoutEach>> Each;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(Field("title", &Layout::Title, OmitEmpty), Field("kind", &Layout::Kind, OmitEmpty),
                              Field("views", &Layout::Views, OmitEmpty), Field("slots", &Layout::Slots, OmitEmpty),
                              Field("assets", &Layout::Assets, OmitEmpty), Field("each", &Layout::Each, OmitEmpty),
                              json::Extra(&Layout::Extra));
  }
};
Status JsonDecode(json::Parser& p, Layout& l);

// True when the extension of path is ".layout", letter case ignored.
bool IsLayout(std::string_view path);
// Reads the layout at the volume-relative rel under root (document reading rules).
Result<Layout> ReadLayout(std::string_view root, std::string_view rel);
// Decodes and validates layout bytes; every failure is ErrReadLayout.
Result<Layout> ParseLayout(std::string_view bytes);
// The bytes of a new .layout file.
std::string DefaultLayout();

// True when l keeps every rule of the format.
bool validateLayout(const Layout& l);
// The full-text index text of a layout, capped at 512 KiB.
std::string layoutIndexText(const Layout& l);
// One "layout" reference per asset, at /assets/<i>/file, labelled with its role.
std::vector<StructuredRef> layoutFileRefs(const Layout& l);

// The scan inspector "layout": index text and StructuredRefs of every regular .layout
// file that is not a managed link. Never fails the scan.
class LayoutInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "layout"; }
  bool Supports(FileContext& ctx) const override;
};

}  // namespace zar::files
