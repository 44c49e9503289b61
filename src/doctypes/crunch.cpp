#include "doctypes/crunch.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/pathutil.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/docs/article.h"
#include "doctypes/internal.h"
#include "doctypes/meta.h"
#include "files/index/kinds.h"

namespace zar::doctypes {
namespace {

void add(std::vector<Prop>& out, const std::string& key, std::string_view value) {
  out.push_back(Prop{key, 0, std::string(value)});
}

void addTrimmed(std::vector<Prop>& out, const std::string& key, std::string_view value) {
  std::string_view t = base::TrimUnicodeSpace(value);
  if (!t.empty()) add(out, key, t);
}

// Scalar and array values of flattenValue; objects are handled by the caller.
void flattenInto(std::vector<Prop>& out, const std::string& key, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return;
    case json::Kind::String:
      addTrimmed(out, key, v.AsString());
      return;
    case json::Kind::Bool:
      add(out, key, v.AsBool() ? "true" : "false");
      return;
    case json::Kind::Number:
      add(out, key, formatNumber(v.AsDouble()));
      return;
    case json::Kind::Array: {
      for (const json::Value& e : v.Elements()) {
        if (!e.IsString()) {
          add(out, key, compactJSON(v));
          return;
        }
      }
      for (const json::Value& e : v.Elements()) addTrimmed(out, key, e.AsString());
      return;
    }
    case json::Kind::Object:
      for (const auto& [name, member] : v.Members()) {  // members are kept sorted
        std::string sub = key + "." + name;
        if (member.IsObject()) {
          std::string text = compactJSON(member);
          if (!text.empty() && text != "null") add(out, sub, text);
        } else {
          flattenInto(out, sub, member);
        }
      }
      return;
  }
}

std::string plainDecimal(double x) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace

std::string stripMarkup(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    base::Rune r = base::DecodeRune(text.substr(i));
    if (r.cp == '#' || r.cp == '*' || r.cp == '_' || r.cp == '`') {
      i += r.width;
      continue;
    }
    if (r.cp == '[') {
      size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) {
        out.push_back('[');
        i += 1;
        continue;
      }
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < text.size() && text[i] == '(') {
        size_t paren = text.find(')', i);
        i = paren == std::string_view::npos ? text.size() : paren + 1;
      }
      continue;
    }
    out.append(text.substr(i, r.width));
    i += r.width;
  }
  return out;
}

std::string collapseSpace(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool pending = false;
  while (i < text.size()) {
    base::Rune r = base::DecodeRune(text.substr(i));
    if (base::IsSpace(r.cp)) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

std::string truncateRunes(std::string_view text, int n) {
  if (text.empty() || n <= 0) return {};
  size_t i = 0;
  int count = 0;
  while (i < text.size() && count < n) {
    i += base::DecodeRune(text.substr(i)).width;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(base::TrimUnicodeSpace(text.substr(0, i)));
  out += "\u2026";
  return out;
}

std::string formatNumber(double x) {
  if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    auto i = static_cast<int64_t>(x);
    if (static_cast<double>(i) == x) return std::to_string(i);
  }
  return plainDecimal(x);
}

std::string compactJSON(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  auto text = std::move(w).Finish();
  return text ? *text : std::string();
}

std::vector<Prop> flattenValue(const std::string& key, const json::Value& v) {
  std::vector<Prop> out;
  flattenInto(out, key, v);
  return out;
}

std::vector<Prop> flattenExtra(const std::string& key, std::string_view raw) {
  json::Value v;
  if (!genericJSON(raw, v)) return {};
  return flattenValue(key, v);
}

std::map<std::string, std::string> displayMap(const std::vector<Prop>& props) {
  std::map<std::string, std::string> out;
  for (const Prop& p : props) {
    auto [it, inserted] = out.try_emplace(p.Key, p.Value);
    if (!inserted) it->second += ", " + p.Value;
  }
  return out;
}

std::string excerpt(const Doc& doc, const Type* t, int max) {
  if (t && t->ID == "meta") {
    std::string m = MetaExcerpt(ParseMetaFromDoc(doc), max);
    if (!m.empty()) return m;
  }
  std::string src;
  if (t) {
    src = std::string(base::TrimUnicodeSpace(doc.FieldText("summary")));
    if (src.empty() && !t->BodyField.empty()) src = std::string(base::TrimUnicodeSpace(doc.FieldText(t->BodyField)));
  }
  if (src.empty()) {
    for (const Block& b : doc.Blocks) {
      if (b.Type != "text") continue;
      std::string_view text = base::TrimUnicodeSpace(b.Text);
      if (!text.empty()) {
        src = std::string(text);
        break;
      }
    }
  }
  return truncateRunes(collapseSpace(stripMarkup(src)), max);
}

std::string Cover(const std::string& root, std::string_view path, const Doc& doc) {
  std::vector<std::string> cands;
  for (const Block& b : doc.Blocks) {
    if (b.Type == "file") cands.push_back(b.File);
  }
  if (const auto* files = doc.FileList()) {
    for (const FileRef& f : *files) cands.push_back(f.File);
  }
  for (const std::string& c : cands) {
    if (!root.empty()) {
      std::string found = files::ExistingArticleFile(root, path, c);
      if (!found.empty() && files::IsImage(found)) return found;
    }
    auto rel = files::ArticleFileTarget(path, c);
    if (rel && files::IsImage(*rel)) return *rel;
  }
  return {};
}

std::vector<std::string> listingKeys(const Type* t) {
  std::vector<std::string> out;
  auto push = [&](const std::string& k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  if (t && t->Columns) {
    for (const std::string& c : *t->Columns) push(c);
  }
  for (const char* k : {"title", "modified", "file", "blocks", "broken", "cover", "excerpt"}) push(k);
  return out;
}

Row Crunch(const Type* t, std::string_view path, base::Time modified, const Doc& doc) {
  Row row;
  row.TypeID = t ? t->ID : "";
  row.Path = std::string(path);
  row.Name = base::Base(path);
  row.Title = std::string(base::TrimUnicodeSpace(doc.Title));
  if (row.Title.empty()) row.Title = row.Name;
  row.Excerpt = excerpt(doc, t, kExcerptRunes);
  row.Cover = Cover("", path, doc);
  row.Blocks = static_cast<int64_t>(doc.Blocks.size());
  row.Modified = modified;

  std::vector<Prop>& props = row.Props;
  addTrimmed(props, "title", row.Title);
  if (t) {
    static const FieldVal kEmpty;
    for (const FieldDef& f : t->Fields) {
      if (f.Key == t->TitleField) continue;
      auto it = doc.Fields.find(f.Key);
      const FieldVal& v = it == doc.Fields.end() ? kEmpty : it->second;
      if (f.Kind == "file-list") continue;
      if (f.Kind == "intervals") {
        IntervalRange r = IntervalBounds(v.Intervals);
        if (r.Found) {
          addTrimmed(props, "start", r.Start);
          addTrimmed(props, "end", r.End);
        }
      } else if (f.Kind == "string-list") {
        std::vector<std::string> items = cleanStrings(v.List);
        if (!items.empty()) {
          for (const std::string& s : items) add(props, f.Key, s);
          row.Lists[f.Key] = std::move(items);
        }
      } else if (f.Kind == "geometry") {
        const Geometry& g = v.Geometry;
        if (!g.Empty()) {
          addTrimmed(props, "geom_type", g.Type);
          add(props, "lon", formatCoord(g.CentroidLon));
          add(props, "lat", formatCoord(g.CentroidLat));
          add(props, "west", formatCoord(g.West));
          add(props, "south", formatCoord(g.South));
          add(props, "east", formatCoord(g.East));
          add(props, "north", formatCoord(g.North));
        }
      } else {
        addTrimmed(props, f.Key, v.Text);
      }
    }
  }
  for (const auto& [key, raw] : doc.Extra) {  // std::map: byte order
    for (Prop& p : flattenExtra(key, raw.Text())) props.push_back(std::move(p));
  }
  for (size_t i = 0; i < props.size(); ++i) props[i].Ord = static_cast<int64_t>(i);
  row.PropMap = displayMap(props);
  return row;
}

}  // namespace zar::doctypes
