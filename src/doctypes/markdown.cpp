#include "doctypes/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/dynlib.h"

namespace zar::doctypes {
namespace {

// Raw HTML stays omitted because CMARK_OPT_UNSAFE is never set.
constexpr int kOptions = CMARK_OPT_HARDBREAKS;

// The functions of cmark-gfm this converter calls, from the library opened on the first
// conversion.
struct cmarkApi {
  decltype(&cmark_gfm_core_extensions_ensure_registered) ensure_registered;
  decltype(&cmark_find_syntax_extension) find_extension;
  decltype(&cmark_parser_new) parser_new;
  decltype(&cmark_parser_attach_syntax_extension) attach_extension;
  decltype(&cmark_parser_feed) feed;
  decltype(&cmark_parser_finish) finish;
  decltype(&cmark_parser_get_syntax_extensions) parser_extensions;
  decltype(&cmark_parser_free) parser_free;
  decltype(&cmark_node_free) node_free;
  decltype(&cmark_render_html) render_html;
  decltype(&cmark_get_default_mem_allocator) allocator;
  // The extensions every parser attaches.
  std::vector<cmark_syntax_extension*> extensions;
};

Result<cmarkApi> loadCmark() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_CMARK_SONAME));
  cmarkApi api;
  ZAR_CHECK(lib.Bind(api.ensure_registered, "cmark_gfm_core_extensions_ensure_registered"));
  ZAR_CHECK(lib.Bind(api.find_extension, "cmark_find_syntax_extension"));
  ZAR_CHECK(lib.Bind(api.parser_new, "cmark_parser_new"));
  ZAR_CHECK(lib.Bind(api.attach_extension, "cmark_parser_attach_syntax_extension"));
  ZAR_CHECK(lib.Bind(api.feed, "cmark_parser_feed"));
  ZAR_CHECK(lib.Bind(api.finish, "cmark_parser_finish"));
  ZAR_CHECK(lib.Bind(api.parser_extensions, "cmark_parser_get_syntax_extensions"));
  ZAR_CHECK(lib.Bind(api.parser_free, "cmark_parser_free"));
  ZAR_CHECK(lib.Bind(api.node_free, "cmark_node_free"));
  ZAR_CHECK(lib.Bind(api.render_html, "cmark_render_html"));
  ZAR_CHECK(lib.Bind(api.allocator, "cmark_get_default_mem_allocator"));
  // The extension registry of cmark-gfm is process-global and not safe to fill from
  // two threads, so it is filled once here; afterwards parsers only read it.
  api.ensure_registered();
  for (const char* name : std::array{"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
    if (cmark_syntax_extension* e = api.find_extension(name)) api.extensions.push_back(e);
  }
  return api;
}

const Result<cmarkApi>& cmark() {
  static const Result<cmarkApi> api = loadCmark();
  return api;
}

// cmark-gfm keeps the table of special inline characters in one process-wide array:
// every parse adds its extensions' characters ("~", "|", ...) before the inline pass
// and removes them after it, so two inline passes at once would drop each other's
// strikethrough and tables. The inline passes (at the parser's finish) therefore take
// turns; reading the blocks and rendering the parsed tree to HTML touch no shared
// state and run in parallel.
std::mutex g_parse_mu;

}  // namespace

std::optional<std::string> ConvertMarkdown(std::string_view text) {
  const Result<cmarkApi>& loaded = cmark();
  if (!loaded) return std::nullopt;
  const cmarkApi& api = *loaded;
  // A parser holds per-document state, so each conversion gets its own.
  auto parser_free = [&api](cmark_parser* p) { api.parser_free(p); };
  std::unique_ptr<cmark_parser, decltype(parser_free)> parser(api.parser_new(kOptions), parser_free);
  if (!parser) return std::nullopt;
  for (cmark_syntax_extension* e : api.extensions) {
    if (api.attach_extension(parser.get(), e) == 0) return std::nullopt;
  }
  auto node_free = [&api](cmark_node* n) { api.node_free(n); };
  std::unique_ptr<cmark_node, decltype(node_free)> doc(nullptr, node_free);
  api.feed(parser.get(), text.data(), text.size());
  {
    std::lock_guard lock(g_parse_mu);
    doc.reset(api.finish(parser.get()));
  }
  if (!doc) return std::nullopt;
  char* html = api.render_html(doc.get(), kOptions, api.parser_extensions(parser.get()));
  if (html == nullptr) return std::nullopt;
  std::string out(html);
  // cmark allocates through its default allocator, which is the C heap.
  api.allocator()->free(html);
  return out;
}

}  // namespace zar::doctypes
