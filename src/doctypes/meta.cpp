#include "doctypes/meta.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/article.h"
#include "doctypes/crunch.h"
#include "doctypes/internal.h"
#include "files/index/paths.h"

namespace zar::doctypes {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

void normalizeSubject(MetaSubject& s) {
  s.Kind = trimmed(base::ToLowerString(s.Kind));
  s.Path = files::MustSlash(base::TrimUnicodeSpace(s.Path));
  s.Href = trimmed(s.Href);
}

bool keepSubject(const MetaSubject& s) {
  if (s.Kind == "url") return !s.Href.empty();
  return (s.Kind == "file" || s.Kind == "directory") && !s.Path.empty();
}

std::vector<MetaSubject> normalizeSubjects(std::vector<MetaSubject> in) {
  std::vector<MetaSubject> out;
  for (MetaSubject& s : in) {
    normalizeSubject(s);
    if (keepSubject(s)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<MetaItem> normalizeItems(std::vector<MetaItem> in) {
  std::vector<MetaItem> out;
  for (MetaItem& it : in) {
    it.Type = trimmed(base::ToLowerString(it.Type));
    if (it.Type.empty()) continue;
    it.Text = trimmed(it.Text);
    it.Label = trimmed(it.Label);
    it.At = trimmed(it.At);
    it.Author = trimmed(it.Author);
    it.Source = trimmed(it.Source);
    if (it.Ref) {
      normalizeSubject(*it.Ref);
      if (!keepSubject(*it.Ref)) it.Ref.reset();
    }
    if (it.Type == "reference" && !it.Ref) continue;
    if ((it.Type == "text" || it.Type == "quote" || it.Type == "snippet") && it.Text.empty() && it.Label.empty())
      continue;
    out.push_back(std::move(it));
  }
  return out;
}

std::map<std::string, std::string> normalizeFields(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string key = trimmed(k), value = trimmed(v);
    if (!key.empty() && !value.empty()) out[key] = value;
  }
  return out;
}

std::map<std::string, std::string> decodeMetaFields(const json::Raw& raw) {
  std::map<std::string, std::string> out;
  RawMap members;
  std::string_view text = base::TrimUnicodeSpace(raw.Text());
  if (text.empty() || text[0] != '{' || !json::Decode(text, members)) return out;
  for (const auto& [k, v] : members) {
    std::string_view vt = base::TrimUnicodeSpace(v.Text());
    if (vt.empty() || vt == "null") continue;
    if (vt[0] == '"') {
      std::string s;
      if (json::Decode(vt, s) && !base::TrimUnicodeSpace(s).empty()) out[k] = trimmed(s);
      continue;
    }
    out[k] = std::string(vt);  // other values as written in the file
  }
  return out;
}

bool isPath(const MetaSubject& s) { return s.Kind == "file" || s.Kind == "directory"; }

std::string resolveOr(const std::string& root, std::string_view doc_path, const std::string& path) {
  if (auto r = files::ResolveArticleFile(root, doc_path, path)) return *r;
  return files::MustSlash(path);
}

void line(std::string& out, std::string_view s) {
  std::string_view t = base::TrimUnicodeSpace(s);
  if (t.empty()) return;
  out.append(t);
  out.push_back('\n');
}

}  // namespace

std::string SidecarMetaPath(std::string_view path) {
  std::string p = files::MustSlash(path);
  if (p.empty() || p == ".." || base::HasPrefix(p, "../")) return {};
  return p + ".meta";
}

Result<MetaDocument> ParseMeta(std::string_view bytes) {
  MetaDocument m;
  if (!json::Decode(bytes, m)) return Fail(ErrDocRead);
  m.Title = trimmed(m.Title);
  if (m.Title.empty()) return Fail(ErrDocRead);
  m.Subjects = normalizeSubjects(std::move(m.Subjects));
  m.Fields = normalizeFields(m.Fields);
  m.Items = normalizeItems(std::move(m.Items));
  return m;
}

MetaDocument ParseMetaFromDoc(const Doc& doc) {
  MetaDocument m;
  m.Title = trimmed(doc.Title);
  if (doc.Extra.empty()) return m;
  if (auto it = doc.Extra.find("subjects"); it != doc.Extra.end()) {
    std::vector<MetaSubject> subjects;
    (void)json::Decode(it->second.Text(), subjects);  // what decoded before a failure is kept
    m.Subjects = normalizeSubjects(std::move(subjects));
  }
  if (auto it = doc.Extra.find("fields"); it != doc.Extra.end()) m.Fields = decodeMetaFields(it->second);
  if (auto it = doc.Extra.find("items"); it != doc.Extra.end()) {
    std::vector<MetaItem> items;
    (void)json::Decode(it->second.Text(), items);
    m.Items = normalizeItems(std::move(items));
  }
  return m;
}

std::vector<files::ArticleRef> MetaFileRefs(const std::string& root, std::string_view doc_path,
                                            const MetaDocument& m) {
  std::vector<files::ArticleRef> out;
  for (size_t k = 0; k < m.Subjects.size(); ++k) {
    const MetaSubject& s = m.Subjects[k];
    if (isPath(s)) out.push_back({"subject#" + std::to_string(k), resolveOr(root, doc_path, s.Path)});
  }
  for (size_t l = 0; l < m.Items.size(); ++l) {
    const MetaItem& it = m.Items[l];
    if (it.Type != "reference" || !it.Ref || !isPath(*it.Ref)) continue;
    out.push_back({it.ID.empty() ? "item#" + std::to_string(l) : it.ID, resolveOr(root, doc_path, it.Ref->Path)});
  }
  for (const MetaItem& it : m.Items) {
    if (it.Type != "quote" || it.Source.empty()) continue;
    if (auto r = files::ResolveArticleFile(root, doc_path, it.Source)) out.push_back({"quote-source", *r});
    break;
  }
  return out;
}

std::string MetaIndexText(const Doc& doc, const MetaDocument& m) {
  std::string out;
  line(out, doc.Title);
  for (const MetaSubject& s : m.Subjects) {
    line(out, s.Path);
    line(out, s.Href);
  }
  for (const auto& [k, v] : m.Fields) {
    line(out, k);
    line(out, v);
  }
  for (const MetaItem& it : m.Items) {
    line(out, it.Label);
    line(out, it.Text);
    line(out, it.Author);
    if (it.Ref) {
      line(out, it.Ref->Path);
      line(out, it.Ref->Href);
    }
    line(out, it.Source);
  }
  return out;
}

std::string MetaExcerpt(const MetaDocument& m, int limit) {
  for (const MetaItem& it : m.Items) {
    std::string_view text = base::TrimUnicodeSpace(it.Text);
    if (!text.empty()) return truncateRunes(collapseSpace(stripMarkup(text)), limit);
    std::string_view label = base::TrimUnicodeSpace(it.Label);
    if (!label.empty()) return truncateRunes(collapseSpace(label), limit);
  }
  return {};
}

}  // namespace zar::doctypes
