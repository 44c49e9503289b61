// Matching compiled selectors against elements, right to left. A failed combinator
// says how far the failure reaches (this element only, all its later siblings, or
// every ancestor too), so a long chain of descendant and sibling combinators stays
// polynomial instead of retrying every ancestor for every earlier compound.
#include <string>
#include <string_view>

#include "base/strings.h"
#include "zizozaz/selector/ast.h"
#include "zizozaz/selector/selector.h"

namespace zar::zizozaz::selector {

namespace {

using html::Namespace;
using html::Node;
using html::NodeType;

enum class Outcome : uint8_t { Matches, FailsLocally, FailsAllSiblings, FailsCompletely };


bool equalText(std::string_view a, std::string_view b, bool fold) {
  return fold ? base::EqualFoldAscii(a, b) : a == b;
}

bool prefixOf(std::string_view s, std::string_view p, bool fold) {
  return s.size() >= p.size() && equalText(s.substr(0, p.size()), p, fold);
}

bool suffixOf(std::string_view s, std::string_view p, bool fold) {
  return s.size() >= p.size() && equalText(s.substr(s.size() - p.size()), p, fold);
}

bool containsText(std::string_view s, std::string_view p, bool fold) {
  if (!fold) return s.find(p) != std::string_view::npos;
  for (size_t i = 0; i + p.size() <= s.size(); ++i) {
    if (base::EqualFoldAscii(s.substr(i, p.size()), p)) return true;
  }
  return false;
}

// Whether word is one of the white-space separated words of list.
bool hasWord(std::string_view list, std::string_view word, bool fold) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isCssSpace(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !isCssSpace(list[i])) ++i;
    if (i > start && equalText(list.substr(start, i - start), word, fold)) return true;
  }
  return false;
}

bool isHtml(const Node& e, std::string_view name) { return e.NS == Namespace::HTML && e.Name == name; }

bool matchAttr(const Simple& t, const Node& e) {
  const std::string* v = e.Attr(t.name);
  if (!v) return false;
  bool fold = t.fold || (t.fold_html && e.NS == Namespace::HTML);
  switch (t.op) {
    case AttrOp::Exists: return true;
    case AttrOp::Equals: return equalText(*v, t.value, fold);
    case AttrOp::Includes:
      // A value that is empty or holds white space can be no single word.
      for (char c : t.value) {
        if (isCssSpace(c)) return false;
      }
      return !t.value.empty() && hasWord(*v, t.value, fold);
    case AttrOp::DashMatch:
      return equalText(*v, t.value, fold) ||
             (v->size() > t.value.size() && (*v)[t.value.size()] == '-' && prefixOf(*v, t.value, fold));
    case AttrOp::Prefix: return !t.value.empty() && prefixOf(*v, t.value, fold);
    case AttrOp::Suffix: return !t.value.empty() && suffixOf(*v, t.value, fold);
    case AttrOp::Substring: return !t.value.empty() && containsText(*v, t.value, fold);
  }
  return false;
}

bool sameType(const Node& a, const Node& b) { return a.NS == b.NS && a.Name == b.Name; }

// 1-based position of e among its element siblings of the same type, from the start
// or from the end.
int64_t typeIndex(const Node& e, bool from_end) {
  auto step = [from_end](const Node& n) { return from_end ? n.NextElement() : n.PrevElement(); };
  int64_t n = 1;
  for (const Node* s = step(e); s; s = step(*s)) {
    if (sameType(*s, e)) ++n;
  }
  return n;
}

bool nthMatches(int64_t a, int64_t b, int64_t index) {
  if (a == 0) return index == b;
  int64_t d = index - b;
  return d % a == 0 && d / a >= 0;
}

int64_t siblingCount(const Node& e) { return e.Parent ? e.Parent->ChildElements : 1; }

bool isFormControl(const Node& e) {
  return e.NS == Namespace::HTML && (e.Name == "button" || e.Name == "input" || e.Name == "select" ||
                                     e.Name == "textarea" || e.Name == "fieldset");
}

// HTML's "actually disabled" for the elements that can be.
bool isDisabled(const Node& e) {
  if (e.NS != Namespace::HTML) return false;
  if (e.Name == "optgroup") return e.Attr("disabled") != nullptr;
  if (e.Name == "option") {
    if (e.Attr("disabled")) return true;
    return e.Parent && isHtml(*e.Parent, "optgroup") && e.Parent->Attr("disabled");
  }
  if (!isFormControl(e)) return false;
  if (e.Attr("disabled")) return true;
  // A disabled fieldset disables what it holds, except inside its first legend.
  const Node* child = &e;
  for (const Node* a = e.Parent; a; child = a, a = a->Parent) {
    if (!isHtml(*a, "fieldset") || !a->Attr("disabled")) continue;
    const Node* legend = nullptr;
    for (const Node* c = a->FirstChild; c; c = c->NextSibling) {
      if (c->IsElement() && isHtml(*c, "legend")) {
        legend = c;
        break;
      }
    }
    if (!legend || child != legend) return true;
  }
  return false;
}

bool canBeDisabled(const Node& e) {
  return isFormControl(e) || isHtml(e, "optgroup") || isHtml(e, "option");
}

bool matchLang(const Node& e, std::string_view range) {
  for (const Node* n = &e; n && n->IsElement(); n = n->Parent) {
    const std::string* v = nullptr;
    for (const html::Attribute& a : n->Attributes) {
      if (base::EqualFoldAscii(a.Name, "xml:lang") || base::EqualFoldAscii(a.Name, "lang")) {
        v = &a.Value;
        if (base::EqualFoldAscii(a.Name, "xml:lang")) break;
      }
    }
    if (!v) continue;
    if (v->empty()) return false;  // an empty language is unknown
    return base::EqualFoldAscii(*v, range) ||
           (v->size() > range.size() && (*v)[range.size()] == '-' && prefixOf(*v, range, true));
  }
  return false;
}

bool matchPseudo(const Simple& t, const Node& e, const Node* scope) {
  switch (t.pseudo) {
    case Pseudo::Root: return e.Parent && e.Parent->Type == NodeType::Document;
    case Pseudo::Scope:
      if (scope && scope->IsElement()) return &e == scope;
      return e.Parent && e.Parent->Type == NodeType::Document;
    case Pseudo::Empty:
      for (const Node* c = e.FirstChild; c; c = c->NextSibling) {
        if (c->IsElement() || (c->Type == NodeType::Text && !c->Data.empty())) return false;
      }
      return true;
    case Pseudo::FirstChild: return e.ElementIndex == 1;
    case Pseudo::LastChild: return e.ElementIndex == siblingCount(e);
    case Pseudo::OnlyChild: return siblingCount(e) == 1;
    case Pseudo::FirstOfType: return typeIndex(e, false) == 1;
    case Pseudo::LastOfType: return typeIndex(e, true) == 1;
    case Pseudo::OnlyOfType: return typeIndex(e, false) == 1 && typeIndex(e, true) == 1;
    case Pseudo::NthChild: return nthMatches(t.a, t.b, e.ElementIndex);
    case Pseudo::NthLastChild: return nthMatches(t.a, t.b, siblingCount(e) - e.ElementIndex + 1);
    case Pseudo::NthOfType: return nthMatches(t.a, t.b, typeIndex(e, false));
    case Pseudo::NthLastOfType: return nthMatches(t.a, t.b, typeIndex(e, true));
    case Pseudo::Link: return (isHtml(e, "a") || isHtml(e, "area")) && e.Attr("href");
    case Pseudo::Checked:
      if (isHtml(e, "input")) {
        const std::string* type = e.Attr("type");
        return type && (base::EqualFoldAscii(*type, "checkbox") || base::EqualFoldAscii(*type, "radio")) &&
               e.Attr("checked");
      }
      return isHtml(e, "option") && e.Attr("selected");
    case Pseudo::Enabled: return canBeDisabled(e) && !isDisabled(e);
    case Pseudo::Disabled: return isDisabled(e);
    case Pseudo::Lang: return matchLang(e, t.value);
    case Pseudo::Never: return false;
  }
  return false;
}

bool matchSimple(const Simple& t, const Node& e, const Node* scope) {
  bool r = false;
  switch (t.kind) {
    case Simple::Kind::Type: r = e.NS == Namespace::HTML ? e.Name == t.name : e.Name == t.exact; break;
    case Simple::Kind::Nothing: r = false; break;
    case Simple::Kind::ID: {
      const std::string* id = e.Attr("id");
      r = id && *id == t.name;
      break;
    }
    case Simple::Kind::Class: {
      const std::string* cls = e.Attr("class");
      r = cls && hasWord(*cls, t.name, false);
      break;
    }
    case Simple::Kind::Attr: r = matchAttr(t, e); break;
    case Simple::Kind::Pseudo: r = matchPseudo(t, e, scope); break;
  }
  return r != t.negated;
}

bool matchCompound(const Compound& c, const Node& e, const Node* scope) {
  for (const Simple& t : c.tests) {
    if (!matchSimple(t, e, scope)) return false;
  }
  return true;
}

const Node* parentElement(const Node& e) {
  return e.Parent && e.Parent->IsElement() ? e.Parent : nullptr;
}

// Whether parts[0..i] match with parts[i] on e.
Outcome matchFrom(const Complex& cx, size_t i, const Node& e, const Node* scope) {
  if (!matchCompound(cx.parts[i], e, scope)) return Outcome::FailsLocally;
  if (i == 0) return Outcome::Matches;
  switch (cx.combs[i - 1]) {
    case Combinator::Descendant:
      for (const Node* a = parentElement(e); a; a = parentElement(*a)) {
        Outcome r = matchFrom(cx, i - 1, *a, scope);
        if (r == Outcome::Matches || r == Outcome::FailsCompletely) return r;
      }
      return Outcome::FailsCompletely;
    case Combinator::Child: {
      const Node* a = parentElement(e);
      if (!a) return Outcome::FailsCompletely;
      Outcome r = matchFrom(cx, i - 1, *a, scope);
      return r == Outcome::FailsLocally ? Outcome::FailsAllSiblings : r;
    }
    case Combinator::Adjacent: {
      const Node* s = e.PrevElement();
      if (!s) return Outcome::FailsAllSiblings;
      Outcome r = matchFrom(cx, i - 1, *s, scope);
      return r == Outcome::FailsLocally ? Outcome::FailsLocally : r;
    }
    case Combinator::Sibling:
      for (const Node* s = e.PrevElement(); s; s = s->PrevElement()) {
        Outcome r = matchFrom(cx, i - 1, *s, scope);
        if (r != Outcome::FailsLocally) return r;
      }
      return Outcome::FailsAllSiblings;
  }
  return Outcome::FailsCompletely;
}

bool matchGroup(const Group& g, const Node& e, const Node* scope) {
  for (const Complex& cx : g.members) {
    if (matchFrom(cx, cx.parts.size() - 1, e, scope) == Outcome::Matches) return true;
  }
  return false;
}

}  // namespace

bool Matcher::Matches(const html::Node& el) const {
  if (!el.IsElement()) return false;
  return !group_ || matchGroup(*group_, el, nullptr);
}

std::vector<const html::Node*> Matcher::Select(const html::Node& root) const {
  std::vector<const html::Node*> out;
  const Node* n = root.FirstChild;
  while (n) {
    if (n->IsElement() && (!group_ || matchGroup(*group_, *n, &root))) out.push_back(n);
    if (n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    while (n && n != &root && !n->NextSibling) n = n->Parent;
    if (!n || n == &root) break;
    n = n->NextSibling;
  }
  return out;
}

}  // namespace zar::zizozaz::selector
