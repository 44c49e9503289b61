// The compiled form of a selector group, shared by the parser and the matcher of
// this folder only. Plain data, read-only once compiled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zar::zizozaz::selector {

// White space as CSS counts it (no vertical tab).
inline bool isCssSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

enum class AttrOp : uint8_t { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring };

enum class Pseudo : uint8_t {
  Root,
  Scope,
  Empty,
  FirstChild,
  LastChild,
  OnlyChild,
  FirstOfType,
  LastOfType,
  OnlyOfType,
  NthChild,
  NthLastChild,
  NthOfType,
  NthLastOfType,
  Link,
  Checked,
  Enabled,
  Disabled,
  Lang,
  // States a parsed page never has: visited, hovered, active, focused, targeted.
  Never,
};

// One test of a compound selector.
struct Simple {
  enum class Kind : uint8_t { Type, Nothing, ID, Class, Attr, Pseudo };
  Kind kind = Kind::Type;
  bool negated = false;  // written inside :not()

  std::string name;   // Type: lower-cased; ID and Class: as written; Attr: lower-cased
  std::string exact;  // Type: as written, for elements outside the HTML namespace

  AttrOp op = AttrOp::Exists;
  std::string value;  // Attr: the value compared with; Pseudo Lang: the range, lower-cased
  bool fold = false;  // Attr: compare the value without regard to ASCII case ("i" flag)
  bool fold_html = false;  // Attr: HTML compares this attribute's values without case

  Pseudo pseudo = Pseudo::Root;
  int64_t a = 0, b = 0;  // the an+b of the nth- family
};

// Tests that one element must all pass: a sequence of simple selectors.
struct Compound {
  std::vector<Simple> tests;
};

enum class Combinator : uint8_t { Descendant, Child, Adjacent, Sibling };

// Compounds joined by combinators: combs[i] joins parts[i] and parts[i + 1].
struct Complex {
  std::vector<Compound> parts;
  std::vector<Combinator> combs;
};

// A comma group: an element matches when any member does.
struct Group {
  std::vector<Complex> members;
};

}  // namespace zar::zizozaz::selector
