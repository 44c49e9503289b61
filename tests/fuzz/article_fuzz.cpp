// libFuzzer target: article (and note) bytes through the reader, the index text, the file
// references and the block and category helpers; an article that reads must save and
// read back unchanged. The root the references are looked up in is empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fsutil.h"
#include "files/docs/article.h"
#include "files/docs/note.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto note = zar::files::ParseNote(bytes)) {
    zar::files::noteIndexText(*note);
    zar::fuzz::RoundTrip(*note, [](std::string_view text) { return zar::files::ParseNote(text); });
  }
  auto article = zar::files::ParseArticle(bytes);
  if (!article) return 0;
  zar::files::articleIndexText(*article);
  zar::files::articleFileRefs(zar::fuzz::EmptyFolder("zar-fuzz-article-"), "docs/a.article", *article);
  zar::files::articleFileRefs(zar::fuzz::EmptyFolder("zar-fuzz-article-"), "a.article", *article, "media");
  if (article->Blocks) {
    for (const zar::files::ArticleBlock& b : *article->Blocks) {
      zar::files::ArticleFileCandidates("docs/deep/a.article", b.File);
      zar::files::ArticleFileTarget("docs/deep/a.article", b.File);
      zar::files::ResolveArticleFile(zar::fuzz::EmptyFolder("zar-fuzz-article-"), "docs/a.article", b.File);
    }
  }
  if (article->Categories && !article->Categories->empty()) {
    const std::string& first = article->Categories->front();
    zar::files::RewriteCategories(article->Categories, first, "renamed");
    zar::files::RewriteCategories(article->Categories, first, "");
    zar::files::ApplyCategory(article->Categories, first);
  }
  zar::fuzz::RoundTrip(*article, [](std::string_view text) { return zar::files::ParseArticle(text); });
  return 0;
}
