#include "files/docs/article.h"

#include <algorithm>
#include <set>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/docread.h"
#include "files/index/kinds.h"
#include "files/docs/note.h"
#include "files/index/paths.h"

namespace zar::files {
namespace {

// The JSON shape of a block: text is optional so that a present empty text is written.
struct BlockJson {
  std::string ID, Type;
  std::optional<std::string> Text;
  std::string File, Alt, Caption, Credit;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(Field("id", &BlockJson::ID, OmitEmpty), Field("type", &BlockJson::Type),
                              Field("text", &BlockJson::Text, OmitEmpty), Field("file", &BlockJson::File, OmitEmpty),
                              Field("alt", &BlockJson::Alt, OmitEmpty),
                              Field("caption", &BlockJson::Caption, OmitEmpty),
                              Field("credit", &BlockJson::Credit, OmitEmpty), json::Extra(&BlockJson::Extra));
  }
};

const DocKind kArticleKind{&IsArticle, &ErrNotArticle, &ErrReadArticle};

bool validateArticle(const Article& a) {
  if (base::TrimUnicodeSpace(a.Title).empty() || !a.Blocks) return false;
  std::set<std::string_view> ids;
  for (const ArticleBlock& b : *a.Blocks) {
    if (b.Type.empty()) return false;
    if (!b.ID.empty() && !ids.insert(b.ID).second) return false;
    if (b.Type == "file" && b.File.empty()) return false;
    if (b.Type == "text" && !b.HasText) return false;
  }
  return true;
}

// A target that can name a project file: a valid stored path, or a relative path
// that is not an absolute platform path.
bool projectPathOK(std::string_view t) {
  if (t.empty()) return false;
  if (t[0] == '@') return ValidateStoredZarPath(t).has_value();
  return t[0] != '/' && t.find(':') == std::string_view::npos;
}

// ".." itself climbs out as surely as "../x" does, so it never counts either.
bool counts(const std::string& p) { return !p.empty() && p != ".." && !base::HasPrefix(p, "../"); }

std::optional<std::string> projectRelativeTarget(std::string_view target) {
  std::string_view t = base::TrimUnicodeSpace(target);
  if (!projectPathOK(t)) return std::nullopt;
  std::string p = MustSlash(t);
  if (!counts(p)) return std::nullopt;
  return p;
}

bool existsUnder(std::string_view root, const std::string& candidate) {
  std::string abs = AbsFromRel(root, candidate);
  if (!WithinVolume(root, abs)) return false;
  return base::Lstat(abs).has_value();
}

bool articleContains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void JsonEncode(json::Writer& w, const ArticleBlock& b) {
  BlockJson j{b.ID, b.Type, std::nullopt, b.File, b.Alt, b.Caption, b.Credit, b.Extra};
  if (b.HasText || !b.Text.empty()) j.Text = b.Text;
  w.Write(j);
}

Status JsonDecode(json::Parser& p, ArticleBlock& b) {
  b = ArticleBlock{};
  if (p.SkipNull()) return {};
  std::vector<DocMember> members;
  ZAR_CHECK(readDocMembers(p, members));
  BlockJson j;
  ZAR_CHECK(decodeDocMembers(members, j, KeyMatch::Exact));
  b.ID = std::move(j.ID);
  b.Type = std::move(j.Type);
  b.Text = j.Text.value_or(std::string());
  b.File = std::move(j.File);
  b.Alt = std::move(j.Alt);
  b.Caption = std::move(j.Caption);
  b.Credit = std::move(j.Credit);
  b.HasText = std::any_of(members.begin(), members.end(), [](const DocMember& m) { return m.name == "text"; });
  b.Extra = std::move(j.Extra);
  return {};
}

Status JsonDecode(json::Parser& p, Article& a) { return decodeDocObject(p, a, KeyMatch::Exact); }

bool IsArticle(std::string_view path) { return base::LowerExt(path) == ".article"; }
bool IsTypedDoc(std::string_view path) { return IsArticle(path) || IsNote(path); }

Result<Article> ReadArticle(std::string_view root, std::string_view rel) {
  std::string bytes = ZAR_TRY(readDocumentFile(root, rel, kArticleKind));
  return ParseArticle(bytes);
}

Result<Article> ParseArticle(std::string_view bytes) {
  if (!startsObject(bytes)) return Fail(ErrReadArticle);
  Article a;
  if (!json::Decode(bytes, a) || !validateArticle(a)) return Fail(ErrReadArticle);
  return a;
}

std::optional<std::string> ArticleFileTarget(std::string_view article_path, std::string_view target) {
  std::string_view t = base::TrimUnicodeSpace(target);
  if (!projectPathOK(t)) return std::nullopt;
  std::string dir = ParentDir(article_path);
  std::string p = MustSlash(dir.empty() ? std::string(t) : dir + "/" + std::string(t));
  if (!counts(p)) return std::nullopt;
  return p;
}

std::vector<std::string> ArticleFileCandidates(std::string_view article_path, std::string_view target) {
  std::string_view t = base::TrimUnicodeSpace(target);
  std::vector<std::string> out;
  if (!t.empty() && t[0] == '@') {
    if (auto stored = PersistZarPath(t)) out.push_back(std::move(*stored));
    return out;
  }
  if (auto rel = ArticleFileTarget(article_path, t)) out.push_back(std::move(*rel));
  if (auto proj = projectRelativeTarget(t)) {
    if (out.empty() || out[0] != *proj) out.push_back(std::move(*proj));
  }
  return out;
}

std::optional<std::string> ResolveArticleFile(std::string_view root, std::string_view article_path,
                                              std::string_view target) {
  std::vector<std::string> cands = ArticleFileCandidates(article_path, target);
  if (cands.empty()) return std::nullopt;
  if (cands[0][0] == '@') return cands[0];
  if (!root.empty()) {
    for (const std::string& c : cands) {
      if (existsUnder(root, c)) return c;
    }
  }
  return cands[0];
}

std::string ExistingArticleFile(std::string_view root, std::string_view article_path, std::string_view target) {
  if (root.empty()) return {};
  for (const std::string& c : ArticleFileCandidates(article_path, target)) {
    if (existsUnder(root, c)) return c;
  }
  return {};
}

std::string RecoverCoverPath(std::string_view root, std::string_view cover) {
  std::string path = MustSlash(base::TrimUnicodeSpace(cover));
  if (path.empty() || root.empty() || existsUnder(root, path)) return path;
  std::vector<std::string> parts = base::Split(path, "/");
  for (size_t drop = 1; drop < parts.size(); ++drop) {
    std::vector<std::string> tail(parts.begin() + static_cast<std::ptrdiff_t>(drop), parts.end());
    std::string suffix = base::JoinStrings(tail, "/");
    if (IsImage(suffix) && existsUnder(root, suffix)) return suffix;
  }
  return path;
}

ListEdit RewriteCategories(const std::optional<std::vector<std::string>>& list, std::string_view from,
                           std::string_view to) {
  std::string_view f = base::TrimUnicodeSpace(from);
  std::string_view t = base::TrimUnicodeSpace(to);
  if (f.empty() || f == t || !list || !articleContains(*list, f)) return {list, false};
  bool to_present = !t.empty() && articleContains(*list, t);
  std::vector<std::string> out;
  bool first = true;
  for (const std::string& v : *list) {
    if (v != f) {
      out.push_back(v);
    } else if (first) {
      first = false;
      if (!t.empty() && !to_present) out.emplace_back(t);
    }
  }
  return {std::move(out), true};
}

ListEdit ApplyCategory(const std::optional<std::vector<std::string>>& list, std::string_view value) {
  std::string_view v = base::TrimUnicodeSpace(value);
  if (v.empty()) {
    if (list && !list->empty()) return {std::nullopt, true};
    return {list, false};
  }
  if (list && articleContains(*list, v)) return {list, false};
  std::vector<std::string> out = list.value_or(std::vector<std::string>{});
  out.emplace_back(v);
  return {std::move(out), true};
}

std::string DefaultArticle() {
  return "{\n"
         "  \"title\": \"Untitled\",\n"
         "  \"blocks\": [\n"
         "    {\n"
         "      \"type\": \"text\",\n"
         "      \"text\": \"This article is a linear view of the project.\\n\\nAdd text, or attach files that "
         "already exist.\"\n"
         "    }\n"
         "  ]\n"
         "}\n";
}

std::string articleIndexText(const Article& a) {
  std::string out;
  appendIndexLine(out, a.Title);
  appendIndexLine(out, a.Subtitle);
  appendIndexLine(out, a.Summary);
  appendIndexLine(out, a.Status);
  for (const auto* list : {&a.Authors, &a.Tags, &a.Categories}) {
    if (!*list) continue;
    for (const std::string& v : **list) appendIndexLine(out, v);
  }
  if (a.Blocks) {
    for (const ArticleBlock& b : *a.Blocks) {
      if (b.Type == "file") {
        appendIndexLine(out, b.Caption);
        appendIndexLine(out, b.Alt);
        appendIndexLine(out, b.Credit);
      } else if (b.Type == "text") {
        appendIndexLine(out, b.Text);
      }
    }
  }
  capIndexText(out);
  return out;
}

std::vector<ArticleRef> articleFileRefs(std::string_view root, std::string_view rel, const Article& a,
                                        std::string_view volume) {
  const bool home = volume.empty() || volume == "home";
  std::vector<ArticleRef> refs;
  if (!a.Blocks) return refs;
  for (size_t i = 0; i < a.Blocks->size(); ++i) {
    const ArticleBlock& b = (*a.Blocks)[i];
    if (b.Type != "file") continue;
    auto resolved = ResolveArticleFile(root, rel, b.File);
    if (!resolved) continue;
    if (!home && (*resolved)[0] != '@') *resolved = FormatZarPath(volume, *resolved);
    auto stored = PersistZarPath(*resolved);
    if (!stored) continue;
    refs.push_back(ArticleRef{b.ID.empty() ? "#" + std::to_string(i) : b.ID, std::move(*stored)});
  }
  return refs;
}

}  // namespace zar::files
