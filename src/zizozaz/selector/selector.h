// CSS selectors (Selectors Level 3) compiled into element matchers over the HTML
// tree: type, universal, class, id and attribute selectors, the four combinators,
// the structural pseudo-classes, negation and comma groups, with HTML's rules for
// letter case. A Matcher is immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zizozaz/html/document.h"

namespace zar::zizozaz::selector {

// The longest selector text compiled, in bytes.
inline constexpr size_t kMaxSelectorBytes = 512;

struct Group;  // the compiled form (ast.h)

class Matcher {
 public:
  // True when the element matches; any other node never does.
  bool Matches(const html::Node& el) const;
  // The matching elements below root (root itself excluded), in document order.
  std::vector<const html::Node*> Select(const html::Node& root) const;

 private:
  friend Result<Matcher> compileSelector(std::string_view text);
  // Null: the matcher accepts every element.
  std::shared_ptr<const Group> group_;
};

// Compiles one selector text (a comma-separated group). The exact text ":scope" gives
// a matcher that accepts every element. Fails with "CSS selector exceeds 512
// characters" or "invalid CSS selector: <reason>".
Result<Matcher> compileSelector(std::string_view text);

}  // namespace zar::zizozaz::selector
