// A real project for compile tests: a fresh folder initialised as a project (with the
// built-in site layout under _zar/layouts), and compile callbacks over its files the
// way the engine gives them: .article documents listed and rendered from disk, volume
// paths of the home volume resolved into the folder. One per test; not shared.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/docs/article.h"
#include "files/index/paths.h"
#include "project/init.h"
#include "site/records.h"

namespace zar::site::testing {

class SiteProject {
 public:
  SiteProject() {
    project::InitResult r = project::InitWith(dir_.Path(), project::DefaultInitOptions(dir_.Path()));
    EXPECT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  }

  const std::string& Root() const { return dir_.Path(); }
  std::string Path(std::string_view rel) const { return dir_.Path(rel); }
  void Write(std::string_view rel, std::string_view data) const { dir_.Write(rel, data); }
  std::string Read(std::string_view rel) const { return zar::testing::ReadFile(dir_.Path(rel)); }
  bool Exists(std::string_view rel) const { return base::Lstat(dir_.Path(rel)).has_value(); }

  // An article with a title, a publication date and one text block.
  void Article(std::string_view rel, std::string_view title, std::string_view published,
               std::string_view text = "Some words.") const {
    std::string doc = "{\"title\":" + quote(title) + ",\"published\":" + quote(published) +
                      ",\"status\":\"published\",\"blocks\":[{\"type\":\"text\",\"text\":" + quote(text) + "}]}";
    Write(rel, doc);
  }

  // The options a compile gets from the engine, over this project's files.
  CompileOpts Options() const {
    CompileOpts o;
    std::string root = Root();
    o.ResolvePath = [root](std::string_view path) -> Result<std::string> {
      auto parsed = files::ParseZarPath(path);
      if (!parsed || parsed->Volume != "home") return std::string();
      return files::AbsFromRel(root, parsed->Rel);
    };
    o.RenderDoc = [root](std::string_view path) -> Result<std::string> {
      files::Article a = ZAR_TRY(files::ReadArticle(root, homeRel(path)));
      std::string html = "<article><h1>" + htmlEscape(a.Title) + "</h1>";
      if (a.Blocks) {
        for (const files::ArticleBlock& b : *a.Blocks) html += "<p>" + htmlEscape(b.Text) + "</p>";
      }
      return html + "</article>";
    };
    o.ListDocs = [root](const CollectQuery& q) -> Result<std::vector<CollectDoc>> {
      std::vector<CollectDoc> docs;
      if (q.Type != "article") return docs;
      base::Walk(root, [&](const std::string& abs, const base::DirEntry& e, const Error*) {
        auto rel = files::RelSlash(root, abs);
        if (!rel) return base::WalkAction::Continue;
        if (e.IsDir()) {
          bool skip = *rel == ".zevarizov" || base::Exists(base::Join(abs, ".zar-compile.json"));
          return skip ? base::WalkAction::SkipDir : base::WalkAction::Continue;
        }
        if (!files::IsArticle(*rel)) return base::WalkAction::Continue;
        if (!q.Folder.empty() && !base::HasPrefix(*rel, q.Folder + "/")) return base::WalkAction::Continue;
        auto a = files::ReadArticle(root, *rel);
        if (!a || (!q.Status.empty() && a->Status != q.Status)) return base::WalkAction::Continue;
        CollectDoc d;
        d.Path = files::FormatZarPath("home", *rel);
        d.Title = a->Title;
        d.Excerpt = a->Summary;
        if (!a->Published.empty()) d.Values["published"] = json::Value(a->Published);
        d.Values["status"] = json::Value(a->Status);
        docs.push_back(std::move(d));
        return base::WalkAction::Continue;
      });
      return docs;
    };
    return o;
  }

 private:
  static std::string quote(std::string_view s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }

  zar::testing::TempDir dir_;
};

}  // namespace zar::site::testing
