#include "doctypes/doc.h"
#include "doctypes/jsontree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/article.h"
#include "doctypes/internal.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "platform/fd.h"

namespace zar::doctypes {
namespace {

char firstChar(std::string_view raw) {
  for (char c : raw) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

bool isNull(const json::Raw& raw) { return firstChar(raw.Text()) == 'n'; }

// A JSON string or null; anything else fails.
bool decodeText(const json::Raw& raw, std::string& out) {
  char c = firstChar(raw.Text());
  if (c != '"' && c != 'n') return false;
  std::string s;
  if (!json::Decode(raw.Text(), s)) return false;
  out = std::string(base::TrimUnicodeSpace(s));
  return true;
}

// An object as its members; null and other kinds fail.
bool decodeObject(const json::Raw& raw, RawMap& out) {
  if (firstChar(raw.Text()) != '{') return false;
  return json::Decode(raw.Text(), out).has_value();
}

// A list of raw items; null gives none, other kinds fail.
bool decodeList(const json::Raw& raw, std::vector<json::Raw>& out) {
  char c = firstChar(raw.Text());
  if (c == 'n') return true;
  if (c != '[') return false;
  return json::Decode(raw.Text(), out).has_value();
}

bool takeString(RawMap& m, const char* key, std::string& out, bool& was_string) {
  auto it = m.find(key);
  was_string = false;
  if (it == m.end()) return false;
  bool ok = firstChar(it->second.Text()) == '"' && json::Decode(it->second.Text(), out).has_value();
  was_string = ok;
  m.erase(it);
  return true;
}

bool decodeIntervals(const json::Raw& raw, std::vector<Interval>& out) {
  std::vector<json::Raw> items;
  if (!decodeList(raw, items)) return false;
  for (const json::Raw& item : items) {
    RawMap m;
    if (!decodeObject(item, m)) return false;
    Interval iv;
    bool s_ok = false, e_ok = false;
    if (!takeString(m, "start", iv.Start, s_ok) || !s_ok) return false;
    if (!takeString(m, "end", iv.End, e_ok) || !e_ok) return false;
    iv.Start = std::string(base::TrimUnicodeSpace(iv.Start));
    iv.End = std::string(base::TrimUnicodeSpace(iv.End));
    base::Time start, end;
    if (iv.Start.empty() || iv.End.empty() || !parseUTC(iv.Start, start) || !parseUTC(iv.End, end)) return false;
    if (end < start) return false;
    iv.Extra = std::move(m);
    out.push_back(std::move(iv));
  }
  return true;
}

bool decodeFiles(const json::Raw& raw, std::vector<FileRef>& out) {
  std::vector<json::Raw> items;
  if (!decodeList(raw, items)) return false;
  for (const json::Raw& item : items) {
    RawMap m;
    if (!decodeObject(item, m)) return false;
    FileRef f;
    bool is_str = false;
    if (!takeString(m, "file", f.File, is_str) || !is_str) return false;
    f.File = std::string(base::TrimUnicodeSpace(f.File));
    if (f.File.empty()) return false;
    // Optional texts of another JSON type are dropped, not kept.
    for (auto [key, dest] : {std::pair{"alt", &f.Alt}, {"caption", &f.Caption}, {"credit", &f.Credit}}) {
      std::string v;
      if (takeString(m, key, v, is_str) && is_str) *dest = std::string(base::TrimUnicodeSpace(v));
    }
    f.Extra = std::move(m);
    out.push_back(std::move(f));
  }
  return true;
}

bool decodeField(const FieldDef& f, const json::Raw& raw, FieldVal& out) {
  const std::string& k = f.Kind;
  if (k == "string-list") {
    std::vector<std::string> list;
    if (json::Decode(raw.Text(), list)) {
      out.List = cleanStrings(list);
      return true;
    }
    std::string one;
    if (!decodeText(raw, one)) return false;
    if (!one.empty()) out.List.push_back(std::move(one));
    return true;
  }
  if (k == "intervals") {
    if (!decodeIntervals(raw, out.Intervals)) return false;
    return !(f.Required && out.Intervals.empty());
  }
  if (k == "file-list") return decodeFiles(raw, out.Files);
  if (k == "geometry") {
    if (isNull(raw)) return false;
    auto g = decodeGeometry(raw.Text());
    if (!g) return false;
    out.Geometry = std::move(*g);
    return true;
  }
  return decodeText(raw, out.Text);
}

Result<Doc> parseGeneric(std::string_view bytes, const Type& t) {
  RawMap members;
  if (firstChar(bytes) != '{' && firstChar(bytes) != 'n') return Fail(ErrDocRead);
  if (!json::Decode(bytes, members)) return Fail(ErrDocRead);
  Doc doc;
  for (const FieldDef& f : t.Fields) {
    auto it = members.find(f.Key);
    if (it == members.end()) {
      if (f.Required) return Fail(ErrDocRead);
      continue;
    }
    FieldVal v;
    if (!decodeField(f, it->second, v)) return Fail(ErrDocRead);
    doc.Fields[f.Key] = std::move(v);
    members.erase(it);
  }
  doc.Title = std::string(base::TrimUnicodeSpace(doc.FieldText(t.TitleField)));
  if (doc.Title.empty()) return Fail(ErrDocRead);
  doc.Extra = std::move(members);
  return doc;
}

Result<Doc> parseArticleShape(std::string_view bytes, const Type& t) {
  files::Article a = ZAR_TRY(files::ParseArticle(bytes));
  static const std::vector<std::string> kNone;
  Doc doc;
  doc.Title = std::string(base::TrimUnicodeSpace(a.Title));
  auto text = [&](const char* key, const std::string& v) {
    if (t.Field(key)) doc.Fields[key].Text = std::string(base::TrimUnicodeSpace(v));
  };
  auto list = [&](const char* key, const std::optional<std::vector<std::string>>& v) {
    if (t.Field(key)) doc.Fields[key].List = cleanStrings(v.value_or(kNone));
  };
  text("title", a.Title);
  text("subtitle", a.Subtitle);
  list("authors", a.Authors);
  text("language", a.Language);
  text("published", a.Published);
  text("status", a.Status);
  text("summary", a.Summary);
  list("tags", a.Tags);
  list("categories", a.Categories);
  for (files::ArticleBlock& b : a.Blocks.value_or(std::vector<files::ArticleBlock>{})) {
    doc.Blocks.push_back(Block{std::move(b.ID), std::move(b.Type), std::move(b.Text), std::move(b.File),
                               std::move(b.Alt), std::move(b.Caption), std::move(b.Credit), b.HasText,
                               std::move(b.Extra)});
  }
  doc.Extra = std::move(a.Extra);
  return doc;
}

json::Value extraValues(json::Value obj, const RawMap& extra) {
  for (const auto& [k, raw] : extra) {
    json::Value v;
    if (genericJSON(raw.Text(), v)) obj.Set(k, std::move(v));
  }
  return obj;
}

}  // namespace

std::string Doc::FieldText(std::string_view key) const {
  auto it = Fields.find(key);
  return it == Fields.end() ? std::string() : it->second.Text;
}

const std::vector<FileRef>* Doc::FileList() const {
  for (const auto& [k, v] : Fields) {
    if (!v.Files.empty()) return &v.Files;
  }
  return nullptr;
}

Result<Doc> Read(const std::string& root, std::string_view rel_in, const Type* t) {
  std::string rel = files::MustSlash(rel_in);
  if (rel.empty() || base::HasPrefix(rel, "../") || rel.find("/../") != std::string::npos)
    return Fail(files::ErrPathEscapes);
  if (!t || base::LowerExt(rel) != t->Extension) return Fail(ErrNotTypedDoc);
  std::string abs = files::AbsFromRel(root, rel);
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  platform::Fd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fail(files::ErrNotFound);
    return Fail(base::OsErr("open", abs, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  if (S_ISDIR(st.st_mode)) return Fail(files::ErrIsDirectory);
  if (st.st_size > static_cast<off_t>(kMaxDocBytes)) return Fail(ErrDocRead);
  // At most one byte more than the limit is read, so a file that grew is noticed.
  std::string bytes;
  char buf[65536];
  for (;;) {
    size_t want = std::min(sizeof buf, kMaxDocBytes + 1 - bytes.size());
    ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", abs, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxDocBytes) return Fail(ErrDocRead);
  }
  return Parse(bytes, t);
}

Result<Doc> Parse(std::string_view bytes, const Type* t) {
  if (!t) return Fail(ErrUnknownDocType);
  if (t->HasBlocks()) return parseArticleShape(bytes, *t);
  return parseGeneric(bytes, *t);
}

bool RewriteList(Doc& doc, std::string_view key, std::string_view from, std::string_view to) {
  if (base::TrimUnicodeSpace(from).empty()) return false;
  auto it = doc.Fields.find(key);
  std::optional<std::vector<std::string>> list;
  if (it != doc.Fields.end()) list = it->second.List;
  files::ListEdit next = files::RewriteCategories(list, from, to);
  if (!next.Changed) return false;
  doc.Fields[std::string(key)].List = next.List.value_or(std::vector<std::string>{});
  return true;
}

bool ApplyList(Doc& doc, std::string_view key, std::string_view value) {
  auto it = doc.Fields.find(key);
  std::optional<std::vector<std::string>> list;
  if (it != doc.Fields.end()) list = it->second.List;
  files::ListEdit next = files::ApplyCategory(list, value);
  if (!next.Changed) return false;
  doc.Fields[std::string(key)].List = next.List.value_or(std::vector<std::string>{});
  return true;
}

IntervalRange IntervalBounds(const std::vector<Interval>& intervals) {
  IntervalRange r;
  base::Time lo, hi;
  for (const Interval& iv : intervals) {
    base::Time s, e;
    if (!parseUTC(iv.Start, s) || !parseUTC(iv.End, e)) continue;
    if (!r.Found) {
      r = {iv.Start, iv.End, true};
      lo = s;
      hi = e;
      continue;
    }
    if (s < lo) {
      lo = s;
      r.Start = iv.Start;
    }
    if (e > hi) {
      hi = e;
      r.End = iv.End;
    }
  }
  return r;
}

json::Value IntervalsJSON(const std::vector<Interval>& intervals) {
  json::Value out = json::Value::MakeArray();
  for (const Interval& iv : intervals) {
    json::Value obj = json::Value::MakeObject({{"start", iv.Start}, {"end", iv.End}});
    out.Push(extraValues(std::move(obj), iv.Extra));
  }
  return out;
}

json::Value FilesJSON(const std::vector<FileRef>& files) {
  json::Value out = json::Value::MakeArray();
  for (const FileRef& f : files) {
    json::Value obj = json::Value::MakeObject({{"file", f.File}});
    if (!f.Alt.empty()) obj.Set("alt", f.Alt);
    if (!f.Caption.empty()) obj.Set("caption", f.Caption);
    if (!f.Credit.empty()) obj.Set("credit", f.Credit);
    out.Push(extraValues(std::move(obj), f.Extra));
  }
  return out;
}

namespace {

// The unknown members of an object, each decoded with its numbers as written; a member
// that does not decode is left out.
void treeExtras(Tree& obj, const RawMap& extra) {
  for (const auto& [k, raw] : extra) {
    if (auto v = ParseTree(raw.Text())) obj.Members[k] = std::move(*v);
  }
}

}  // namespace

// Built on Tree rather than json::Value: the members kept from the file must come back
// with every number exactly as it was written.
Result<std::string> MarshalGeneric(const Doc& doc, const Type& t) {
  Tree obj = Tree::Object();
  static const FieldVal kEmpty;
  for (const FieldDef& f : t.Fields) {
    auto it = doc.Fields.find(f.Key);
    const FieldVal& v = it == doc.Fields.end() ? kEmpty : it->second;
    if (f.Kind == "file-list") {
      if (v.Files.empty()) continue;
      Tree list = Tree::Array();
      for (const FileRef& r : v.Files) {
        Tree e = Tree::Object();
        e.Members["file"] = Tree::Str(r.File);
        if (!r.Alt.empty()) e.Members["alt"] = Tree::Str(r.Alt);
        if (!r.Caption.empty()) e.Members["caption"] = Tree::Str(r.Caption);
        if (!r.Credit.empty()) e.Members["credit"] = Tree::Str(r.Credit);
        treeExtras(e, r.Extra);
        list.Elements.push_back(std::move(e));
      }
      obj.Members[f.Key] = std::move(list);
    } else if (f.Kind == "intervals") {
      if (v.Intervals.empty()) continue;
      Tree list = Tree::Array();
      for (const Interval& iv : v.Intervals) {
        Tree e = Tree::Object();
        e.Members["start"] = Tree::Str(iv.Start);
        e.Members["end"] = Tree::Str(iv.End);
        treeExtras(e, iv.Extra);
        list.Elements.push_back(std::move(e));
      }
      obj.Members[f.Key] = std::move(list);
    } else if (f.Kind == "string-list") {
      if (v.List.empty()) continue;
      Tree list = Tree::Array();
      for (const std::string& s : v.List) list.Elements.push_back(Tree::Str(s));
      obj.Members[f.Key] = std::move(list);
    } else if (f.Kind == "geometry") {
      if (v.Geometry.Empty()) continue;
      if (auto g = ParseTree(v.Geometry.Raw)) obj.Members[f.Key] = std::move(*g);
    } else if (!v.Text.empty() || f.Key == t.TitleField || f.Key == t.BodyField) {
      obj.Members[f.Key] = Tree::Str(v.Text);
    }
  }
  treeExtras(obj, doc.Extra);
  std::string text = ZAR_TRY(EncodeTree(obj, true));
  text.push_back('\n');
  return text;
}

std::vector<std::string> cleanStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& s : items) {
    std::string_view t = base::TrimUnicodeSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool parseUTC(std::string_view text, base::Time& out) {
  auto t = base::ParseRfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace zar::doctypes
