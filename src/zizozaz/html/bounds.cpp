// The pre-scan that keeps the tree builder's cost linear. The tree builder looks
// through the stack of open elements and the list of active formatting elements at
// nearly every tag, so a page that nests deeply, or that leaves many formatting
// elements open for the builder to reopen at every paragraph, costs the square of its
// size. This walk follows the same stack and list closely enough to see both, in one
// pass, and errs towards counting more than the builder would make.
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "zizozaz/html/document.h"

namespace zar::zizozaz::html {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum : uint8_t {
  kVoid = 1,
  kFormatting = 2,
  kMarker = 4,         // puts a marker on the list of active formatting elements
  kRawText = 8,        // content read as text up to its own end tag
  kClosesP = 16,       // closes an open paragraph
  kBoundary = 32,      // ends the scope in which a paragraph, list item or cell is closed
};

uint8_t flagsOf(const std::string& name) {
  static const std::unordered_map<std::string, uint8_t> table = [] {
    std::unordered_map<std::string, uint8_t> t;
    auto add = [&](uint8_t flag, std::initializer_list<const char*> names) {
      for (const char* n : names) t[n] |= flag;
    };
    add(kVoid, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                "keygen", "link", "meta", "param", "source", "track", "wbr"});
    add(kFormatting, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
    add(kMarker, {"applet", "caption", "marquee", "object", "td", "th", "template"});
    add(kRawText, {"iframe", "noembed", "noframes", "noscript", "script", "style", "textarea", "title", "xmp"});
    add(kClosesP, {"address", "article", "aside", "blockquote", "center",  "details", "dialog", "dir",
                   "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "form",   "h1",
                   "h2",      "h3",      "h4",    "h5",         "h6",      "header",  "hgroup", "hr",
                   "li",      "listing", "main",  "menu",       "nav",     "ol",      "p",      "pre",
                   "section", "summary", "table", "ul",         "dd",      "dt",      "xmp",    "plaintext"});
    add(kBoundary, {"applet", "button", "caption", "html", "marquee", "object", "table", "td", "th", "template", "ol",
                    "ul", "dl", "select"});
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

bool isHeading(const std::string& n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

class scan {
 public:
  explicit scan(std::string_view text) : text_(text) {}

  Status run() {
    const size_t n = text_.size();
    size_t i = 0;
    while (i < n) {
      const char c = text_[i];
      if (c != '<') {
        if (!isSpace(c)) ZAR_CHECK(reconstruct());
        ++i;
        continue;
      }
      if (i + 1 >= n) break;
      const char d = text_[i + 1];
      if (d == '!') {
        if (text_.compare(i, 4, "<!--") == 0) {
          size_t end = text_.find("-->", i + 4);
          i = end == std::string_view::npos ? n : end + 3;
        } else {
          i = skipPast(i + 2, '>');
        }
      } else if (d == '?') {
        i = skipPast(i + 2, '>');
      } else if (d == '/') {
        if (i + 2 < n && isAlpha(text_[i + 2])) {
          std::string name;
          i = readName(i + 2, name);
          bool self_closing = false;
          i = skipAttributes(i, nullptr, self_closing);
          ZAR_CHECK(endTag(name));
        } else {
          i = skipPast(i + 2, '>');
        }
      } else if (isAlpha(d)) {
        std::string name, key;
        i = readName(i + 1, name);
        bool self_closing = false;
        i = skipAttributes(i, &key, self_closing);
        ZAR_CHECK(startTag(name, key, self_closing));
        if (name == "plaintext") break;
        if (flagsOf(name) & kRawText) i = skipRawText(i, name);
      } else {
        ZAR_CHECK(reconstruct());
        ++i;
      }
    }
    return {};
  }

 private:
  struct open {
    std::string name;
    uint64_t entry = 0;  // its entry in the formatting list, 0 for none
  };
  struct entry {
    bool marker = false;
    uint64_t id = 0;
    std::string key;  // name and attributes, for the three-alike rule
    bool on_stack = false;
  };

  size_t skipPast(size_t from, char c) const {
    size_t at = text_.find(c, from);
    return at == std::string_view::npos ? text_.size() : at + 1;
  }

  size_t readName(size_t from, std::string& name) const {
    size_t i = from;
    while (i < text_.size() && !isSpace(text_[i]) && text_[i] != '/' && text_[i] != '>') {
      if (name.size() < 64) name += lower(text_[i]);
      ++i;
    }
    return i;
  }

  // Skips the attributes of a tag up to and past its '>', appending them to key.
  size_t skipAttributes(size_t i, std::string* key, bool& self_closing) const {
    const size_t n = text_.size();
    while (i < n) {
      const char c = text_[i];
      if (c == '>') return i + 1;
      if (isSpace(c)) {
        ++i;
        continue;
      }
      if (c == '/') {
        self_closing = i + 1 < n && text_[i + 1] == '>';
        ++i;
        continue;
      }
      self_closing = false;
      const size_t name_at = i;
      while (i < n && !isSpace(text_[i]) && text_[i] != '/' && text_[i] != '>' && (text_[i] != '=' || i == name_at)) {
        ++i;
      }
      if (key) key->append("\x1f").append(text_.substr(name_at, i - name_at));
      size_t j = i;
      while (j < n && isSpace(text_[j])) ++j;
      if (j >= n || text_[j] != '=') continue;
      i = j + 1;
      while (i < n && isSpace(text_[i])) ++i;
      if (i >= n) break;
      const size_t value_at = i;
      if (text_[i] == '"' || text_[i] == '\'') {
        size_t close = text_.find(text_[i], i + 1);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        while (i < n && !isSpace(text_[i]) && text_[i] != '>') ++i;
      }
      if (key) key->append("=").append(text_.substr(value_at, i - value_at));
    }
    return n;
  }

  size_t skipRawText(size_t i, const std::string& name) const {
    const size_t n = text_.size();
    while (i < n) {
      size_t at = text_.find("</", i);
      if (at == std::string_view::npos) return n;
      size_t k = 0;
      while (k < name.size() && at + 2 + k < n && lower(text_[at + 2 + k]) == name[k]) ++k;
      if (k == name.size()) return at;
      i = at + 2;
    }
    return n;
  }

  bool hasOpen(const std::string& name) const {
    auto it = positions_.find(name);
    return it != positions_.end() && !it->second.empty();
  }
  size_t lastOpen(const std::string& name) const { return positions_.at(name).back(); }
  // Whether name is open above the innermost scope boundary.
  bool inScope(const std::string& name) const {
    if (!hasOpen(name)) return false;
    return boundaries_.empty() || lastOpen(name) > boundaries_.back();
  }

  Status push(const std::string& name, uint64_t entry_id) {
    positions_[name].push_back(stack_.size());
    if (flagsOf(name) & kBoundary) boundaries_.push_back(stack_.size());
    stack_.push_back(open{name, entry_id});
    if (entry_id) entries_.at(entry_id)->on_stack = true;
    if (++elements_ > kMaxElements) {
      return Fail(Errorf("HTML has more than %d elements", static_cast<int64_t>(kMaxElements)));
    }
    return checkDepth();
  }

  // Elements the builder would keep open: the stack, and the formatting elements it
  // would reopen at the next text.
  Status checkDepth() const {
    if (stack_.size() + off_stack_ > kMaxDepth) {
      return Fail(Errorf("HTML nests deeper than %d elements", static_cast<int64_t>(kMaxDepth)));
    }
    return {};
  }

  void pop() {
    open top = std::move(stack_.back());
    stack_.pop_back();
    positions_[top.name].pop_back();
    if (!boundaries_.empty() && boundaries_.back() == stack_.size()) boundaries_.pop_back();
    if (top.entry) {
      auto it = entries_.find(top.entry);
      if (it != entries_.end() && it->second->on_stack) {
        it->second->on_stack = false;
        ++off_stack_;
      }
    }
    if (flagsOf(top.name) & kMarker) clearToMarker();
  }

  void popTo(size_t depth) {
    while (stack_.size() > depth) pop();
  }

  void removeEntry(std::list<entry>::iterator it) {
    if (!it->marker) {
      if (!it->on_stack) --off_stack_;
      auto& alike = alike_[it->key];
      for (auto a = alike.begin(); a != alike.end(); ++a) {
        if (*a == it->id) {
          alike.erase(a);
          break;
        }
      }
      if (alike.empty()) alike_.erase(it->key);
      entries_.erase(it->id);
    }
    list_.erase(it);
  }

  void clearToMarker() {
    while (!list_.empty()) {
      const bool marker = list_.back().marker;
      removeEntry(std::prev(list_.end()));
      if (marker) break;
    }
  }

  // The latest formatting entry of name after the last marker.
  std::list<entry>::iterator latestEntry(const std::string& name) {
    for (auto it = list_.end(); it != list_.begin();) {
      --it;
      if (it->marker) break;
      if (it->key.compare(0, name.size(), name) == 0 &&
          (it->key.size() == name.size() || it->key[name.size()] == '\x1f')) {
        return it;
      }
    }
    return list_.end();
  }

  // Reopens the formatting elements closed by an implied end, as the builder does
  // before text and most start tags.
  Status reconstruct() {
    if (off_stack_ == 0) return {};
    auto it = list_.end();
    while (it != list_.begin()) {
      auto prev = std::prev(it);
      if (prev->marker || prev->on_stack) break;
      it = prev;
    }
    for (; it != list_.end(); ++it) {
      --off_stack_;
      std::string name = it->key.substr(0, it->key.find('\x1f'));
      ZAR_CHECK(push(name, it->id));
    }
    return {};
  }

  Status startTag(const std::string& name, const std::string& attrs, bool self_closing) {
    if (name == "html" || name == "body" || name == "head") return {};
    if ((flagsOf(name) & kClosesP) && inScope("p")) popTo(lastOpen("p"));
    if (name == "li" && inScope("li")) popTo(lastOpen("li"));
    if ((name == "dd" || name == "dt")) {
      if (inScope("dd")) popTo(lastOpen("dd"));
      if (inScope("dt")) popTo(lastOpen("dt"));
    }
    if (isHeading(name) && !stack_.empty() && isHeading(stack_.back().name)) pop();
    if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back().name == "option") pop();
    if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") {
      const size_t table = hasOpen("table") ? lastOpen("table") : 0;
      for (const char* cell : {"td", "th"}) {
        if (hasOpen(cell) && lastOpen(cell) >= table) popTo(lastOpen(cell));
      }
      if (name != "td" && name != "th" && hasOpen("tr") && lastOpen("tr") >= table) popTo(lastOpen("tr"));
    }
    if (name == "a" || name == "nobr") {
      auto it = latestEntry(name);
      if (it != list_.end()) removeEntry(it);
    }
    const uint8_t flags = flagsOf(name);
    // Block and table elements open without reopening anything; text and inline
    // elements in them do that.
    const bool table_part = name == "tr" || name == "tbody" || name == "thead" || name == "tfoot";
    if (!(flags & (kClosesP | kMarker)) && !table_part) ZAR_CHECK(reconstruct());

    const bool foreign = hasOpen("svg") || hasOpen("math");
    if ((flags & kVoid) || (self_closing && (foreign || name == "svg" || name == "math"))) {
      if (++elements_ > kMaxElements) {
        return Fail(Errorf("HTML has more than %d elements", static_cast<int64_t>(kMaxElements)));
      }
      return {};
    }
    uint64_t id = 0;
    if (flags & kFormatting) {
      std::string key = name + attrs;
      // At most three alike entries are kept; the earliest of them goes.
      auto alike = alike_.find(key);
      if (alike != alike_.end() && alike->second.size() >= 3) {
        auto old = entries_.find(alike->second.front());
        if (old != entries_.end()) removeEntry(old->second);
      }
      id = ++next_id_;
      list_.push_back(entry{false, id, key, false});
      entries_[id] = std::prev(list_.end());
      alike_[key].push_back(id);
    }
    if (flags & kMarker) list_.push_back(entry{true, 0, "", false});
    return push(name, id);
  }

  Status endTag(const std::string& name) {
    if (flagsOf(name) & kFormatting) {
      auto it = latestEntry(name);
      if (it != list_.end()) {
        const bool on_stack = it->on_stack;
        removeEntry(it);
        if (!on_stack) return {};
      }
    }
    if (hasOpen(name)) popTo(lastOpen(name));
    return {};
  }

  std::string_view text_;
  std::vector<open> stack_;
  std::unordered_map<std::string, std::vector<size_t>> positions_;  // stack depths of each open name
  std::vector<size_t> boundaries_;                                  // stack depths of open scope boundaries
  std::list<entry> list_;                                           // active formatting elements and markers
  std::unordered_map<uint64_t, std::list<entry>::iterator> entries_;
  std::unordered_map<std::string, std::deque<uint64_t>> alike_;  // at most three ids per key
  size_t off_stack_ = 0;                                         // entries of list_ whose element is closed
  size_t elements_ = 0;
  uint64_t next_id_ = 0;
};

}  // namespace

Status CheckBounds(std::string_view text) { return scan(text).run(); }

}  // namespace zar::zizozaz::html
