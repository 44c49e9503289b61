#include "zizozaz/html/document.h"

#include <gumbo.h>

#include <cstring>
#include <utility>

#include "base/dynlib.h"
#include "base/strings.h"

namespace zar::zizozaz::html {

namespace {

// The functions of gumbo the tree builder calls, from the library opened on the first
// parse.
struct gumboApi {
  decltype(&gumbo_parse_with_options) parse;
  decltype(&gumbo_destroy_output) destroy;
  decltype(&gumbo_normalized_tagname) tagname;
  decltype(&gumbo_tag_from_original_text) tag_from_original;
  decltype(&gumbo_normalize_svg_tagname) svg_tagname;
  const GumboOptions* defaults;
};

Result<gumboApi> loadGumbo() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_GUMBO_SONAME));
  gumboApi api;
  ZAR_CHECK(lib.Bind(api.parse, "gumbo_parse_with_options"));
  ZAR_CHECK(lib.Bind(api.destroy, "gumbo_destroy_output"));
  ZAR_CHECK(lib.Bind(api.tagname, "gumbo_normalized_tagname"));
  ZAR_CHECK(lib.Bind(api.tag_from_original, "gumbo_tag_from_original_text"));
  ZAR_CHECK(lib.Bind(api.svg_tagname, "gumbo_normalize_svg_tagname"));
  ZAR_CHECK(lib.Bind(api.defaults, "kGumboDefaultOptions"));
  return api;
}

const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &n->v.element.children;
    default: return nullptr;
  }
}

size_t countNodes(const GumboNode* root) {
  size_t count = 0;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    ++count;
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = 0; i < kids->length; ++i) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
  return count;
}

std::string elementName(const gumboApi& g, const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN && el.tag_namespace == GUMBO_NAMESPACE_HTML) return g.tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  if (piece.length > 0) g.tag_from_original(&piece);
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
    if (const char* fixed = g.svg_tagname(&piece)) return fixed;
  }
  if (el.tag != GUMBO_TAG_UNKNOWN && piece.length == 0) return g.tagname(el.tag);
  return base::ToLowerAscii(std::string_view(piece.data ? piece.data : "", piece.length));
}

void fillElement(const gumboApi& g, const GumboElement& el, Node& out) {
  out.Type = NodeType::Element;
  out.NS = el.tag_namespace == GUMBO_NAMESPACE_SVG      ? Namespace::SVG
           : el.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::MathML
                                                        : Namespace::HTML;
  out.Name = elementName(g, el);
  out.Attributes.reserve(el.attributes.length);
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    out.Attributes.push_back(Attribute{a->name ? a->name : "", a->value ? a->value : ""});
  }
}

}  // namespace

const std::string* Node::Attr(std::string_view name) const {
  for (const Attribute& a : Attributes) {
    if (base::EqualFoldAscii(a.Name, name)) return &a.Value;
  }
  return nullptr;
}

const Node* Node::PrevElement() const {
  for (const Node* n = PrevSibling; n; n = n->PrevSibling) {
    if (n->IsElement()) return n;
  }
  return nullptr;
}

const Node* Node::NextElement() const {
  for (const Node* n = NextSibling; n; n = n->NextSibling) {
    if (n->IsElement()) return n;
  }
  return nullptr;
}

std::string Node::Text() const {
  std::string out;
  // A walk by sibling and parent links, so a deep tree costs no stack.
  const Node* n = FirstChild;
  while (n) {
    if (n->Type == NodeType::Text) out += n->Data;
    if (n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    while (n && n != this && !n->NextSibling) n = n->Parent;
    if (!n || n == this) break;
    n = n->NextSibling;
  }
  return out;
}

const Node* Document::DocumentElement() const {
  for (const Node* n = Root().FirstChild; n; n = n->NextSibling) {
    if (n->IsElement()) return n;
  }
  return nullptr;
}

Result<Document> Parse(std::string_view text) {
  static const Result<gumboApi> loaded = loadGumbo();
  if (!loaded) return Fail(loaded.error());
  const gumboApi& g = *loaded;
  ZAR_CHECK(CheckBounds(text));

  GumboOptions options = *g.defaults;
  options.max_errors = 0;  // parse errors are not reported, so none are kept
  GumboOutput* out = g.parse(&options, text.data(), text.size());
  if (!out || !out->document) {
    if (out) g.destroy(&options, out);
    return Fail("html: the parser gave no document");
  }

  Document doc;
  doc.quirks_ = out->document->v.document.doc_type_quirks_mode != GUMBO_DOCTYPE_NO_QUIRKS;
  auto nodes = std::make_unique<std::vector<Node>>();
  nodes->reserve(countNodes(out->document));

  // Pre-order, so the vector holds the nodes in document order.
  struct Pending {
    const GumboNode* src;
    Node* parent;
  };
  std::vector<Pending> stack{{out->document, nullptr}};
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    Node& n = nodes->emplace_back();
    switch (p.src->type) {
      case GUMBO_NODE_DOCUMENT: n.Type = NodeType::Document; break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: fillElement(g, p.src->v.element, n); break;
      case GUMBO_NODE_COMMENT:
        n.Type = NodeType::Comment;
        n.Data = p.src->v.text.text ? p.src->v.text.text : "";
        break;
      default:
        n.Type = NodeType::Text;
        n.Data = p.src->v.text.text ? p.src->v.text.text : "";
    }
    if (p.parent) {
      n.Parent = p.parent;
      n.PrevSibling = p.parent->LastChild;
      if (p.parent->LastChild) {
        p.parent->LastChild->NextSibling = &n;
      } else {
        p.parent->FirstChild = &n;
      }
      p.parent->LastChild = &n;
      if (n.IsElement()) n.ElementIndex = ++p.parent->ChildElements;
    }
    if (const GumboVector* kids = childrenOf(p.src)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids->data[i]), &n});
    }
  }
  g.destroy(&options, out);

  doc.nodes_ = std::move(nodes);
  return doc;
}

}  // namespace zar::zizozaz::html
