// .article documents: a title, descriptive fields and an ordered list of text and file
// blocks, unknown keys kept at both levels. Reading, validation and writing (keys in
// byte order), the resolution of a block's file target into project paths, the file
// references the index stores, the index text, and two list edits for tag-like
// fields. Everything is a pure function on plain records; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/inspector.h"
#include "files/index/record.h"

namespace zar::files {

inline const Sentinel ErrNotArticle{"not an article"};
// Every size, syntax, type and validation failure of an article.
inline const Sentinel ErrReadArticle{"could not read article"};

// One block of an article. Its seven known keys match exactly; others go to Extra.
struct ArticleBlock {
  std::string ID;
  std::string Type;  // "text", "file" or any other non-empty word
  std::string Text;
  std::string File;  // a file target, resolved by ResolveArticleFile
  std::string Alt;
  std::string Caption;
  std::string Credit;
  bool HasText = false;  // the text key was present (null included)
  std::map<std::string, json::Raw> Extra;
};
// Written with its keys in byte order; text when HasText or non-empty.
void JsonEncode(json::Writer& w, const ArticleBlock& b);
Status JsonDecode(json::Parser& p, ArticleBlock& b);

// One .article document. A list that is absent (missing or null) stays absent on
// writing; an empty one is written as [].
struct Article {
  std::string Title;
  std::string Subtitle;
  std::optional<std::vector<std::string>> Authors;
  std::string Language;
  std::string Published;
  std::string Status;
  std::string Summary;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Categories;
  std::optional<std::vector<ArticleBlock>> Blocks;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(
        Field("title", &Article::Title), Field("subtitle", &Article::Subtitle, OmitEmpty),
        Field("authors", &Article::Authors, OmitEmpty), Field("language", &Article::Language, OmitEmpty),
        Field("published", &Article::Published, OmitEmpty), Field("status", &Article::Status, OmitEmpty),
        Field("summary", &Article::Summary, OmitEmpty), Field("tags", &Article::Tags, OmitEmpty),
        Field("categories", &Article::Categories, OmitEmpty), Field("blocks", &Article::Blocks, OmitEmpty),
        json::Extra(&Article::Extra));
  }
};
Status JsonDecode(json::Parser& p, Article& a);

// A list after an edit, and whether the edit changed anything.
struct ListEdit {
  std::optional<std::vector<std::string>> List;
  bool Changed = false;
};

// True when the lower-cased extension of path is ".article".
bool IsArticle(std::string_view path);
// IsArticle or IsNote.
bool IsTypedDoc(std::string_view path);
// Reads the article at the volume-relative rel under root (document reading rules).
Result<Article> ReadArticle(std::string_view root, std::string_view rel);
// Decodes and validates article bytes; every failure is ErrReadArticle.
Result<Article> ParseArticle(std::string_view bytes);

// The 0 to 2 project paths a block's file target may mean, best first.
std::vector<std::string> ArticleFileCandidates(std::string_view article_path, std::string_view target);
// The target joined to the article's folder, when it is usable and stays inside.
std::optional<std::string> ArticleFileTarget(std::string_view article_path, std::string_view target);
// A stored candidate at once, else the first candidate existing under root, else the
// first candidate; nothing when there is no candidate.
std::optional<std::string> ResolveArticleFile(std::string_view root, std::string_view article_path,
                                              std::string_view target);
// The first candidate existing under root; empty without a root or a match.
std::string ExistingArticleFile(std::string_view root, std::string_view article_path, std::string_view target);
// The cover path, or the longest trailing part of it that is an existing image.
std::string RecoverCoverPath(std::string_view root, std::string_view cover);

// from renamed to to in list (an empty to removes it).
ListEdit RewriteCategories(const std::optional<std::vector<std::string>>& list, std::string_view from,
                           std::string_view to);
// value appended to list; an empty value makes a non-empty list absent.
ListEdit ApplyCategory(const std::optional<std::vector<std::string>>& list, std::string_view value);

// The bytes of a new .article file.
std::string DefaultArticle();

// The full-text index text of an article, capped at 512 KiB.
std::string articleIndexText(const Article& a);
// The file references of the article at rel, relative to root, the folder of the
// volume named volume (empty is "home"); a bare target names a file of that volume.
std::vector<ArticleRef> articleFileRefs(std::string_view root, std::string_view rel, const Article& a,
                                        std::string_view volume = {});

// What an Index hook makes of a typed document's bytes; OK false: no readable document.
struct ArticleIndexResult {
  std::string Text;
  std::vector<ArticleRef> Refs;
  bool OK = false;
};

// The scan inspector "article": index text and ArticleRefs of .article and .note files,
// or, with the engine's hooks installed, of every typed document. Never fails the
// scan. The hooks are set before the scan starts and must be safe to call from
// several scan threads at once.
class ArticleInspector final : public Inspector {
 public:
  // When set, decides which volume-relative paths the inspector takes.
  std::function<bool(std::string_view rel)> Match;
  // When set, turns the bytes of a taken file into its index text and references.
  std::function<ArticleIndexResult(std::string_view root, std::string_view rel, std::string_view bytes)> Index;

  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "article"; }
  bool Supports(FileContext& ctx) const override;
};

// The four document inspectors (canvas, sitetree, layout, article without hooks), to be
// slotted into the scan chain by name (BuildInspectorChain orders them).
std::vector<std::shared_ptr<const Inspector>> DocumentInspectors();

}  // namespace zar::files
