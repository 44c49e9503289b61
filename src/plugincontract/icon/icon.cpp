#include "plugincontract/icon/icon.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <tuple>

#include "base/fsutil.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "convert/markup.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/tables.h"

namespace zar::plugincontract::icon {
namespace {

constexpr std::string_view kInvalid = "plugin.manifest_invalid";

std::atomic<IconDrawing> iconDrawing{nullptr};

Status refuse(std::string detail) { return FailIssue(std::string(kInvalid), std::move(detail)); }

// The icon could not be checked at all: a fault of this program (its SVG module is
// missing or broken), never of the package, so not a refusal of its manifest. The host
// answers it as its own failure; the cause, which names the module, goes to the log.
Status unchecked(const Error& err) { return Fail(Error::Of(HostFault{"plugin icon: " + err.Message()})); }

bool containsFold(std::string_view text, std::string_view needle) {
  auto lower_eq = [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), lower_eq) != text.end();
}

// The CSS rule holds anywhere in the text: comments, text and attribute values alike.
std::optional<std::string> cssRefusal(std::string_view text) {
  if (containsFold(text, "@import")) return "icon contains CSS @import";
  if (containsFold(text, "url(")) return "icon contains CSS url(";
  return std::nullopt;
}

std::string localLower(std::string_view name) {
  const size_t colon = name.rfind(':');
  return base::ToLowerAscii(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool isExternal(std::string_view value) {
  const std::string v = base::ToLowerAscii(base::TrimSpace(value));
  return v.starts_with("http:") || v.starts_with("https:") || v.starts_with("//") || v.starts_with("data:");
}

bool isGraphical(std::string_view name) {
  return std::find(schema::kGraphicalSVGElements.begin(), schema::kGraphicalSVGElements.end(), name) !=
         schema::kGraphicalSVGElements.end();
}

const schema::ForbiddenSVGElement* forbidden(std::string_view name) {
  for (const schema::ForbiddenSVGElement& f : schema::kForbiddenSVGElements) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// The walk over the icon's tokens. A refusal stops the reading and is kept in detail.
class walker final : public convert::XMLEvents {
 public:
  std::optional<std::string> detail;
  bool graphical = false;
  double vb_width = 0, vb_height = 0, width = 0, height = 0;

  bool Declaration(std::string_view encoding) override {
    if (encoding.empty() || base::EqualFoldAscii(encoding, "utf-8") || base::EqualFoldAscii(encoding, "utf8")) {
      return true;
    }
    return stop("icon is not XML");
  }

  bool StartElement(std::string_view raw, std::span<const convert::XMLAttribute> attrs) override {
    const std::string name = localLower(raw);
    if (!root_seen_) {
      root_seen_ = true;
      if (name != "svg") return stop("icon root element must be svg");
      for (const convert::XMLAttribute& a : attrs) {
        const std::string attr = localLower(a.Name);
        if (attr == "width") width = convert::SVGLength(a.Value).value_or(0);
        else if (attr == "height") height = convert::SVGLength(a.Value).value_or(0);
        else if (attr == "viewbox") std::tie(vb_width, vb_height) = convert::SVGViewBox(a.Value);
      }
    }
    if (const schema::ForbiddenSVGElement* f = forbidden(name)) {
      return stop("icon contains forbidden element " + std::string(f->Reported));
    }
    bool fragment_use = false;
    for (const convert::XMLAttribute& a : attrs) {
      const std::string attr = localLower(a.Name);
      if (attr.size() > 2 && attr.starts_with("on")) return stop("icon contains forbidden event-handler attribute");
      if ((attr == "href" || attr == "src") && isExternal(a.Value)) return stop("icon contains external " + attr);
      // The raw text was searched before the reading; a value spelled with character
      // references only reads "url(" now.
      if (std::optional<std::string> css = cssRefusal(a.Value)) return stop(std::move(*css));
      if (name == "use" && attr == "href") {
        std::string_view v = base::TrimSpace(a.Value);
        if (v.size() > 1 && v.front() == '#') fragment_use = true;
      }
    }
    if (isGraphical(name) || fragment_use || groups_ > 0) graphical = true;
    if (name == "g") ++groups_;
    if (name == "style") ++styles_;
    return true;
  }

  bool EndElement(std::string_view raw) override {
    const std::string name = localLower(raw);
    if (name == "g" && groups_ > 0) --groups_;
    if (name == "style" && styles_ > 0) {
      --styles_;
      // Style text as the rasteriser's CSS reader will see it, references resolved.
      if (std::optional<std::string> css = cssRefusal(style_text_)) return stop(std::move(*css));
      style_text_.clear();
    }
    return true;
  }

  bool Text(std::string_view text) override {
    // The reader hands a resolved reference over as a piece of its own, so the pieces
    // are joined before they are searched.
    if (styles_ > 0) style_text_.append(text);
    return true;
  }

 private:
  bool stop(std::string why) {
    detail = std::move(why);
    return false;
  }

  bool root_seen_ = false;
  int groups_ = 0;
  int styles_ = 0;
  std::string style_text_;
};

}  // namespace

void SetIconDrawingForTest(IconDrawing draw) { iconDrawing.store(draw); }

Status ValidatePluginIcon(std::string_view bytes) {
  if (bytes.size() > kMaxIconBytes) return refuse("icon exceeds 64 KiB");
  if (bytes.empty()) return refuse("icon is empty");
  if (!base::ValidUtf8(bytes)) return refuse("icon is not UTF-8");
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (std::optional<std::string> css = cssRefusal(text)) return refuse(std::move(*css));

  walker w;
  Result<bool> read = convert::ReadXML(text, w);
  if (!read) {
    if (read.error().Is(convert::ErrNotXML)) return refuse("icon is not XML");
    return unchecked(read.error());
  }
  if (w.detail) return refuse(std::move(*w.detail));

  const bool square_box = w.vb_width > 0 && w.vb_height > 0 && w.vb_width == w.vb_height;
  const bool square_size = w.width > 0 && w.height > 0 && w.width == w.height;
  if (!square_box && !square_size) return refuse("icon viewBox or width/height must be square");
  if (!w.graphical) return refuse("icon has no graphical element");
  IconDrawing draw = iconDrawing.load();
  if (Status drawn = (draw ? draw : convert::DrawSVG)(text, kTestDrawingSize, kTestDrawingSize); !drawn) {
    if (drawn.error().Is(convert::ErrNotDrawn)) return refuse("icon rasterize failed");
    return unchecked(drawn.error());
  }
  return {};
}

namespace {

// The manifest's "icon" trimmed; empty when absent or not a text.
std::string_view manifestIcon(const jsonschema::Document& manifest) {
  const jsonschema::Document* icon = manifest.Get("icon");
  const std::string* text = icon ? icon->AsText() : nullptr;
  return text ? base::TrimSpace(*text) : std::string_view();
}

}  // namespace

Status validateIconIdentity(const jsonschema::Document& manifest,
                            const std::set<std::string, std::less<>>* inventory) {
  const std::string_view icon = manifestIcon(manifest);
  if (icon.empty()) return {};
  if (!icon.ends_with(".svg")) return refuse("icon path must end with .svg");
  if (inventory && !inventory->contains(icon)) {
    return refuse(Sprintf("icon %q is not an inventory member", std::string(icon)));
  }
  return {};
}

Status validatePackageIcon(const std::string& dir, const jsonschema::Document& manifest) {
  const std::string_view icon = manifestIcon(manifest);
  if (icon.empty()) return refuse("icon is required");
  if (icon.starts_with("/") || icon.find("..") != std::string_view::npos) return refuse("icon path is invalid");
  // Read one byte past the limit at most: a larger icon is refused by its size.
  Result<std::string> bytes = base::ReadFileLimited(dir + "/" + std::string(icon), kMaxIconBytes);
  if (!bytes) {
    if (bytes.error().Is(base::ErrTooLarge)) return refuse("icon exceeds 64 KiB");
    return refuse(Sprintf("icon %q is not readable", std::string(icon)));
  }
  return ValidatePluginIcon(*bytes);
}

}  // namespace zar::plugincontract::icon
