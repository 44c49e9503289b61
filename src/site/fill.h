// Filling of site templates as text: slot elements (data-slot) get their contents,
// repeated elements (data-each) are copied once per menu entry with their bound fields
// (data-bind) filled, and the style sheet link is pointed into "assets/". Markers are
// found by searching the text; everything not replaced is copied byte for byte. None
// of this fails: malformed markup is left as written. All functions are pure apart
// from slotHTML, which reads slot files and adds to its publisher's warnings; the
// Markdown renderer is shared read-only by every thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files/docs/layout.h"
#include "files/docs/sitetree.h"
#include "site/assets.h"
#include "site/nav.h"

namespace zar::site {

// Slot id to HTML.
using SlotMap = std::map<std::string, std::string>;
// The RenderDoc hook of CompileOpts.
using RenderDocFunc = std::function<Result<std::string>(std::string_view path)>;

// Every slot element's content replaced by its entry (nothing when it has none).
std::string fillSlots(std::string_view text, const SlotMap& slots);
// Only slot elements with an entry are replaced; the others keep what they hold.
std::string overrideSlots(std::string_view text, const SlotMap& slots);
// Every element repeated under name replaced by one copy per entry, in order.
std::string fillEach(std::string_view text, std::string_view name, const std::vector<menuItem>& items);
// One filled copy of a repeated element.
std::string cloneEach(std::string_view element, std::string_view title, std::string_view href, bool current);
// Bound elements of content filled with the entry's "href" or "title" (others emptied).
std::string fillBinds(std::string_view content, std::string_view title, std::string_view href, bool current);
// The opening tag with attribute name set to value (escaped), replacing every old value.
std::string setAttr(std::string_view tag, std::string_view name, std::string_view value);
// The opening tag without any double-quoted attribute name.
std::string stripAttr(std::string_view tag, std::string_view name);
// The lower-cased tag name at the start of text (the text after "<").
std::string htmlTagName(std::string_view text);
// The first position of pattern in text, ASCII letters compared without case; npos when none.
size_t indexFold(std::string_view text, std::string_view pattern);
// Links to the style sheet base in double quotes (bare or after "./") pointed into "assets/".
std::string rewriteStylesheet(std::string_view text, std::string_view base);
// The HTML of one layout slot of a node: text, a list of file links, rendered Markdown,
// a rendered document, an image or a file link.
std::string slotHTML(publisher& pub, const RenderDocFunc& render_doc, const files::SiteTreeNode& node,
                     const files::LayoutSlot& slot);
// Markdown (GitHub extensions, hard line breaks, raw HTML dropped) as HTML; "" for blank text.
std::string renderMarkdown(std::string_view text);
// The bytes of a layout's template file, a home-folder path ("@home/..." included),
// confined like every asset (resolveAssetAbs without a resolver); only a regular file is read.
Result<std::string> readTemplate(std::string_view root, std::string_view file);

}  // namespace zar::site
