// The HTML document tree that listing selectors match against, built by the HTML5
// parsing rules browsers use (gumbo, opened on the first parse so that runs which
// never read HTML do not load it). A Document owns its nodes; nodes point at each
// other and stay valid as long as their Document, which may be moved but not copied.
// A finished Document is read-only and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::zizozaz::html {

enum class NodeType : uint8_t { Document, Element, Text, Comment };

enum class Namespace : uint8_t { HTML, SVG, MathML };

struct Attribute {
  std::string Name;  // lower-case for HTML attributes
  std::string Value;
};

struct Node {
  NodeType Type = NodeType::Element;
  Namespace NS = Namespace::HTML;
  std::string Name;  // element name, lower-case in the HTML namespace
  std::string Data;  // text or comment content
  std::vector<Attribute> Attributes;

  Node* Parent = nullptr;
  Node* FirstChild = nullptr;
  Node* LastChild = nullptr;
  Node* PrevSibling = nullptr;
  Node* NextSibling = nullptr;
  // Elements: 1-based position among the parent's element children.
  uint32_t ElementIndex = 0;
  // How many element children this node has.
  uint32_t ChildElements = 0;

  bool IsElement() const { return Type == NodeType::Element; }
  // The value of the attribute named name (compared without regard to ASCII case),
  // or null when the element has none.
  const std::string* Attr(std::string_view name) const;
  // The nearest element sibling before or after this node, or null.
  const Node* PrevElement() const;
  const Node* NextElement() const;
  // The concatenated text of every text node below this one, in document order.
  std::string Text() const;
};

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node; its element child is the html element.
  const Node& Root() const { return nodes_->front(); }
  // The root element (html), or null for an empty tree.
  const Node* DocumentElement() const;
  // True when the page put the parser into quirks mode.
  bool Quirks() const { return quirks_; }

 private:
  friend Result<Document> Parse(std::string_view text);
  Document() = default;
  // Every node, the document node first. Nodes never move once built: the vector is
  // sized before the first node is added and kept behind a pointer when moved.
  std::unique_ptr<std::vector<Node>> nodes_;
  bool quirks_ = false;
};

// Bounds of one parse. The tree builder's work per tag grows with the open elements,
// so a page that nests past these is refused before it is built.
inline constexpr size_t kMaxDepth = 512;
inline constexpr size_t kMaxElements = 500000;

// Fails, naming the bound, when text would nest deeper than kMaxDepth elements (open
// ones, and formatting elements the builder would reopen) or make more than
// kMaxElements. One linear pass; it counts at least what the builder would make.
Status CheckBounds(std::string_view text);

// Parses text (UTF-8; invalid bytes become U+FFFD) into a tree. Fails when text is
// past the bounds of CheckBounds, or when the parser library cannot be loaded or
// gives no tree.
Result<Document> Parse(std::string_view text);

}  // namespace zar::zizozaz::html
