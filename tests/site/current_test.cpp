// Keeping an export that is already current: a compile with nothing changed writes the
// bytes, stamp and progress a full compile writes, and every change to what the export
// depends on (documents, layouts, templates, the tree, gates, the export itself, the
// caller's standing) makes the next compile a full one.
#include "site/current.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "base/fsutil.h"
#include "base/sqlite.h"
#include "site/compile.h"
#include "siteproject.h"

namespace zar::site {
namespace {

using testing::SiteProject;

// Every file of an export with its bytes, the stamp and the catalogue's rows included
// (the catalogue's pages are not byte-stable, its rows are).
std::map<std::string, std::string> exportBytes(const std::string& folder) {
  std::map<std::string, std::string> out;
  base::Walk(folder, [&](const std::string& abs, const base::DirEntry& e, const Error*) {
    if (e.IsDir()) return base::WalkAction::Continue;
    std::string rel = abs.substr(folder.size() + 1);
    if (rel.ends_with("catalog.sqlite")) {
      auto conn = base::sqlite::Conn::Open(abs);
      if (!conn) return base::WalkAction::Continue;
      auto st = conn->Prepare("SELECT id, path, title, kind, fragment FROM pages ORDER BY id");
      std::string rows;
      while (st && st->Step().value_or(false)) {
        for (int c = 0; c < 5; ++c) rows += st->Text(c) + "|";
        rows += "\n";
      }
      out[rel] = rows;
    } else {
      out[rel] = zar::testing::ReadFile(abs);
    }
    return base::WalkAction::Continue;
  });
  return out;
}

uint64_t entryInode(const std::string& abs) {
  struct stat st {};
  return ::lstat(abs.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// A project with a page, a collection of three articles with facet pages and a page
// behind a gate, compiled with a caller that keeps exports, counting what it is asked.
class Current {
 public:
  Current() {
    p.Write("welcome.md", "# Hello\n\nWelcome.\n");
    p.Article("posts/a.article", "Alpha", "2024-03-01", "One.");
    p.Article("posts/b.article", "Beta", "2024-04-01", "Two.");
    p.Article("posts/c.article", "Gamma", "2023-05-01", "Three.");
    p.Write("site.sitetree", kTree);
  }

  // Compiles; true when the export was kept: the same folder, nothing rendered or listed.
  bool Compile(std::vector<std::string>* progress = nullptr) {
    asked = 0;
    const uint64_t folder = entryInode(p.Path("site"));
    CompileOpts o = Options();
    if (progress) {
      o.OnProgress = [progress](const Progress& r) {
        progress->push_back(Sprintf("%s %d/%d %d", r.Phase, r.Completed, r.Total, r.Pages));
      };
    }
    auto r = site::Compile(p.Root(), o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
      auto encoded = json::Encode(*r);
      last = encoded ? *encoded : std::string();
    }
    return asked == 0 && folder != 0 && entryInode(p.Path("site")) == folder;
  }

  CompileOpts Options() {
    CompileOpts o = p.Options();
    o.Now = base::Time::FromUnixNano(int64_t{1700000000} * 1000000000);
    auto render = o.RenderDoc;
    o.RenderDoc = [this, render](std::string_view path) {
      ++asked;
      if (on_render) on_render();
      return render(path);
    };
    auto list = o.ListDocs;
    o.ListDocs = [this, list](const CollectQuery& q) {
      ++asked;
      return list(q);
    };
    if (keeping) {
      o.Standing = [this] { return standing; };
      o.StandingFiles = {".zevarizov/db/sync.sqlite"};
      o.MayKeep = [this] { return may_keep; };
      o.Unproven = unproven;
    }
    return o;
  }

  static constexpr std::string_view kTree = R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home","slots":{"body":{"file":"welcome.md"},"hero":{"file":"later.png"}}},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"facets":["published"]}},
    {"id":"members","type":"gate","parent":"home","when":{"file":"flags/open"}},
    {"id":"club","type":"page","parent":"members","title":"Club"}]})";

  SiteProject p;
  std::atomic<int> asked = 0;  // renders may be asked from several threads
  std::string last;  // the last result as JSON
  bool keeping = true;
  std::string standing = "standing";
  bool may_keep = true;
  std::shared_ptr<std::atomic<int64_t>> unproven = std::make_shared<std::atomic<int64_t>>(0);
  std::function<void()> on_render;
};

TEST(SiteCurrent, KeptExportIsWhatAFullCompileWrites) {
  Current c;
  ASSERT_FALSE(c.Compile());
  const uint64_t folder = entryInode(c.p.Path("site"));
  std::vector<std::string> kept_progress;
  ASSERT_TRUE(c.Compile(&kept_progress));
  EXPECT_EQ(entryInode(c.p.Path("site")), folder);
  const auto kept = exportBytes(c.p.Path("site"));
  const std::string kept_result = c.last;
  ASSERT_GE(kept.size(), 15u);

  // The same compile without keeping: the same bytes, stamp included, the same result
  // and the same reports.
  c.keeping = false;
  std::vector<std::string> full_progress;
  ASSERT_FALSE(c.Compile(&full_progress));
  EXPECT_NE(entryInode(c.p.Path("site")), folder);
  EXPECT_EQ(exportBytes(c.p.Path("site")), kept);
  EXPECT_EQ(c.last, kept_result);
  EXPECT_EQ(full_progress, kept_progress);
  EXPECT_NE(kept_result.find("gate members closed"), std::string::npos);

  // A compile without keeping leaves no record: the next one compiles in full and
  // records, and the one after keeps.
  c.keeping = true;
  EXPECT_FALSE(c.Compile());
  EXPECT_TRUE(c.Compile());
}

// One change of what an export depends on: the next compile is a full one, and the
// compile after that keeps its export again.
struct change {
  const char* name;
  std::function<void(Current&)> apply;
};

TEST(SiteCurrent, EveryChangeMakesTheNextCompileAFullOne) {
  const std::vector<change> changes = {
      {"document edited", [](Current& c) { c.p.Article("posts/a.article", "Alpha", "2024-03-01", "Uno."); }},
      {"document rewritten with the same bytes", [](Current& c) { c.p.Article("posts/a.article", "Alpha", "2024-03-01", "One."); }},
      {"document added", [](Current& c) { c.p.Article("posts/d.article", "Delta", "2024-06-01"); }},
      {"document removed", [](Current& c) { ::unlink(c.p.Path("posts/b.article").c_str()); }},
      {"document renamed",
       [](Current& c) { ::rename(c.p.Path("posts/b.article").c_str(), c.p.Path("posts/z.article").c_str()); }},
      {"document's mode changed", [](Current& c) { ::chmod(c.p.Path("posts/c.article").c_str(), 0600); }},
      {"folder renamed", [](Current& c) { ::rename(c.p.Path("posts").c_str(), c.p.Path("notes").c_str()); }},
      {"folder swapped for a link to a copy",
       [](Current& c) {
         c.p.Article("copy/a.article", "Alpha", "2024-03-01", "One.");
         c.p.Article("copy/b.article", "Beta", "2024-04-01", "Two.");
         c.p.Article("copy/c.article", "Gamma", "2023-05-01", "Three.");
         ASSERT_TRUE(base::RemoveAll(c.p.Path("posts")));
         ASSERT_EQ(::symlink("copy", c.p.Path("posts").c_str()), 0);
       }},
      {"slot file edited", [](Current& c) { c.p.Write("welcome.md", "# Hello again\n"); }},
      {"missing slot file made", [](Current& c) { c.p.Write("later.png", "png"); }},
      {"gate opened", [](Current& c) { c.p.Write("flags/open", ""); }},
      {"template edited", [](Current& c) { c.p.Write("_zar/layouts/default.html", "<html><main data-slot=\"body\"></main></html>"); }},
      {"style sheet edited", [](Current& c) { c.p.Write("_zar/layouts/default.css", "body{margin:2px}"); }},
      {"tree edited",
       [](Current& c) {
         std::string tree(Current::kTree);
         tree.replace(tree.find("\"Club\""), 6, "\"Members\"");
         c.p.Write("site.sitetree", tree);
       }},
      {"second tree added", [](Current& c) { c.p.Write("more.sitetree", R"({"root":"x","nodes":[{"id":"x","type":"page","title":"X"}]})"); }},
      {"unrelated file added", [](Current& c) { c.p.Write("notes/later.txt", "later"); }},
      {"export page edited", [](Current& c) { c.p.Write("site/club/index.html", "mine"); }},
      {"export page touched",
       [](Current& c) { ASSERT_EQ(::utimensat(AT_FDCWD, c.p.Path("site/index.html").c_str(), nullptr, 0), 0); }},
      {"export file added", [](Current& c) { c.p.Write("site/assets/extra.css", ""); }},
      {"export file removed", [](Current& c) { ::unlink(c.p.Path("site/sitemap.xml").c_str()); }},
      {"export folder swapped for a link to itself",
       [](Current& c) {
         ASSERT_EQ(::rename(c.p.Path("site").c_str(), c.p.Path("elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere", c.p.Path("site").c_str()), 0);
       }},
      {"stamp edited",
       [](Current& c) {
         std::string stamp = c.p.Read("site/.zar-compile.json");
         stamp.replace(stamp.find("\"items\": 3"), 10, "\"items\": 4");
         c.p.Write("site/.zar-compile.json", stamp);
       }},
      {"record lost", [](Current& c) { ASSERT_TRUE(base::RemoveAll(c.p.Path(".zevarizov/cache/site-current"))); }},
      {"standing changed", [](Current& c) { c.standing = "another configuration"; }},
      {"sync store made", [](Current& c) { c.p.Write(".zevarizov/db/sync.sqlite", ""); }},
      {"typed index made",
       [](Current& c) {
         ASSERT_TRUE(base::MkdirAll(c.p.Path(".zevarizov/db")));
         auto conn = base::sqlite::Conn::Open(c.p.Path(".zevarizov/db/types.sqlite"));
         ASSERT_TRUE(conn);
         ASSERT_TRUE(conn->Exec("CREATE TABLE docs (type_id, path, name, title, excerpt, cover, blocks, modified);"
                                "CREATE TABLE doc_props (path, key, ord, value);"
                                "INSERT INTO docs VALUES ('article','posts/a.article','a','A','','',1,'x')"));
       }},
  };
  for (const change& ch : changes) {
    SCOPED_TRACE(ch.name);
    Current c;
    ASSERT_FALSE(c.Compile());
    ASSERT_TRUE(c.Compile());
    ch.apply(c);
    EXPECT_FALSE(c.Compile());
    EXPECT_TRUE(c.Compile());
  }
}

// The typed-document index counts by its rows: written again with the same rows, it
// keeps the export (and the record takes its new facts); a changed row does not.
TEST(SiteCurrent, TypedIndexCountsByItsRows) {
  Current c;
  const std::string db = c.p.Path(".zevarizov/db/types.sqlite");
  auto write = [&](std::string_view title) {
    (void)::unlink(db.c_str());
    ASSERT_TRUE(base::MkdirAll(base::Dir(db)));
    auto conn = base::sqlite::Conn::Open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("CREATE TABLE docs (type_id, path, name, title, excerpt, cover, blocks, modified);"
                           "CREATE TABLE doc_props (path, key, ord, value);"
                           "INSERT INTO docs VALUES ('article','posts/a.article','a','" +
                           std::string(title) + "','','',1,'x')"));
  };
  write("A");
  ASSERT_FALSE(c.Compile());
  ASSERT_TRUE(c.Compile());
  write("A");
  EXPECT_TRUE(c.Compile());
  EXPECT_TRUE(c.Compile());
  write("B");
  EXPECT_FALSE(c.Compile());
}

// A project file that changes while a tree compiles, even one no page reads, leaves no
// record, so the next compile is a full one; an answer from elsewhere than the
// project's files (counted by the caller, or a pick, which depends on the clock)
// leaves none either.
TEST(SiteCurrent, ChangesWhileCompilingAndAnswersFromElsewhereLeaveNoRecord) {
  {
    Current c;
    std::atomic<bool> once = true;
    c.on_render = [&] {
      if (once.exchange(false)) c.p.Write("notes/while.txt", "written during the compile");
    };
    ASSERT_FALSE(c.Compile());
    c.on_render = nullptr;
    EXPECT_FALSE(c.Compile());
    EXPECT_TRUE(c.Compile());
  }
  {
    Current c;
    c.on_render = [&] { ++*c.unproven; };
    ASSERT_FALSE(c.Compile());
    EXPECT_FALSE(c.Compile());
    c.on_render = nullptr;
    EXPECT_FALSE(c.Compile());
    EXPECT_TRUE(c.Compile());
  }
  {
    Current c;
    c.p.Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home","slots":{"body":{"pick":{"from":"blog","limit":1}}}},
      {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
    ASSERT_FALSE(c.Compile());
    EXPECT_FALSE(c.Compile());
  }
}

// Until the caller may keep (the engine has not scanned the project yet), a tree that
// lists documents compiles in full; a tree of plain pages is kept all the same.
TEST(SiteCurrent, MayKeepHoldsBackOnlyTreesThatListDocuments) {
  Current c;
  c.may_keep = false;
  ASSERT_FALSE(c.Compile());
  EXPECT_FALSE(c.Compile());
  c.may_keep = true;
  EXPECT_TRUE(c.Compile());

  c.p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home",
    "slots":{"body":{"file":"welcome.md"}}}]})");
  c.may_keep = false;
  ASSERT_FALSE(c.Compile());
  EXPECT_TRUE(c.Compile());
}

}  // namespace
}  // namespace zar::site
