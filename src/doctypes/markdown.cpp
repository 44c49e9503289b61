#include "doctypes/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace zar::doctypes {
namespace {

// Raw HTML stays omitted because CMARK_OPT_UNSAFE is never set.
constexpr int kOptions = CMARK_OPT_HARDBREAKS;

// The extension registry of cmark-gfm is process-global and not safe to fill from two
// threads, so it is filled once here; afterwards parsers only read it.
const std::vector<cmark_syntax_extension*>& extensions() {
  static const std::vector<cmark_syntax_extension*> exts = [] {
    cmark_gfm_core_extensions_ensure_registered();
    std::vector<cmark_syntax_extension*> out;
    for (const char* name : std::array{"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
      if (cmark_syntax_extension* e = cmark_find_syntax_extension(name)) out.push_back(e);
    }
    return out;
  }();
  return exts;
}

// cmark-gfm keeps the table of special inline characters in one process-wide array:
// every parse adds its extensions' characters ("~", "|", ...) before the inline pass
// and removes them after it, so two parses at once would drop each other's
// strikethrough and tables. Parsing therefore takes turns; rendering the parsed tree
// to HTML touches no shared state and runs in parallel.
std::mutex g_parse_mu;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::optional<std::string> ConvertMarkdown(std::string_view text) {
  const auto& exts = extensions();
  // A parser holds per-document state, so each conversion gets its own.
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  if (!parser) return std::nullopt;
  for (cmark_syntax_extension* e : exts) {
    if (cmark_parser_attach_syntax_extension(parser.get(), e) == 0) return std::nullopt;
  }
  std::unique_ptr<cmark_node, NodeFree> doc;
  {
    std::lock_guard lock(g_parse_mu);
    cmark_parser_feed(parser.get(), text.data(), text.size());
    doc.reset(cmark_parser_finish(parser.get()));
  }
  if (!doc) return std::nullopt;
  char* html = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return std::nullopt;
  std::string out(html);
  // cmark allocates through its default allocator, which is the C heap.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace zar::doctypes
