#include "site/bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "base/fsutil.h"

#include "../support/tempdir.h"

namespace zar::site {
namespace {

using zar::testing::TempDir;

files::Layout layoutWith(std::vector<files::LayoutAsset> assets) {
  files::Layout l;
  l.Assets = std::move(assets);
  return l;
}

TEST(Bundle, ChromeAndFragmentNames) {
  struct Case {
    const char* in;
    const char* chrome;
    const char* fragment;
  } cases[] = {
      {"_zar/layouts/default.html.layout", "_bundle/chrome/default.html.html", nullptr},
      {"themes/Blog.layout", "_bundle/chrome/Blog.html", nullptr},
      {"", "_bundle/chrome/default.html", "_bundle/fragments/index.json"},
      {"about", nullptr, "_bundle/fragments/about.json"},
      {"blog/first-post", nullptr, "_bundle/fragments/blog/first-post.json"},
      {"/a/b/", nullptr, "_bundle/fragments/a/b.json"},
  };
  for (const Case& c : cases) {
    if (c.chrome) {
      EXPECT_EQ(chromeRel(c.in), c.chrome) << c.in;
    }
    if (c.fragment) {
      EXPECT_EQ(fragmentRel(c.in), c.fragment) << c.in;
    }
  }
}

TEST(Bundle, StylesheetLinksBecomeSiteAbsolute) {
  EXPECT_EQ(rewriteStylesheetAbs(R"(<link href="site.css"><link href="./site.css"><link href="assets/site.css">)"
                                 R"(<link href='site.css'><link href="/css/site.css">)",
                                 "site.css"),
            R"(<link href="/assets/site.css"><link href="/assets/site.css"><link href="/assets/site.css">)"
            R"(<link href='site.css'><link href="/css/site.css">)");
}

TEST(Bundle, ChromeIsWrittenOncePerLayoutAndNeverOverAnExistingFile) {
  TempDir project;
  TempDir out;
  project.Write("t/page.html", R"(<head><link href="s.css"></head>)");
  project.Write("t/plain.html", R"(<head><link href="s.css"></head>plain)");
  files::Layout styled = layoutWith({{"Template", "t/page.html", {}}, {"STYLESHEET", "t/s.css", {}}});
  files::Layout plain = layoutWith({{"template", "t/plain.html", {}}, {"stylesheet", "", {}}});
  ChromeMap chromes;
  auto first = writeChrome(project.Path(), out.Path(), "x/page.layout", styled, chromes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "_bundle/chrome/page.html");
  EXPECT_EQ(zar::testing::ReadFile(out / *first), R"(<head><link href="/assets/s.css"></head>)");

  // The same layout named another way is the same chrome; a file already on disk keeps its text.
  project.Write("t/page.html", "changed");
  EXPECT_EQ(writeChrome(project.Path(), out.Path(), "@home/x/page.layout", styled, chromes).value_or(""),
            "_bundle/chrome/page.html");
  out.Write("_bundle/chrome/plain.html", "foreign");
  auto second = writeChrome(project.Path(), out.Path(), "y/plain.layout", plain, chromes);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "_bundle/chrome/plain-2.html");
  EXPECT_EQ(zar::testing::ReadFile(out / "_bundle/chrome/plain.html"), "foreign");
  EXPECT_EQ(zar::testing::ReadFile(out / *second), R"(<head><link href="s.css"></head>plain)");

  ChromeMap none;
  auto missing = writeChrome(project.Path(), out.Path(), "z.layout", layoutWith({{"style", "t/s.css", {}}}), none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "site: layout has no template asset");
}

TEST(Bundle, FragmentRoundTripAndNullSlots) {
  TempDir out;
  SiblingNav nav;
  nav.Next = listingLink{"B", "b/index.html", "/blog/b/"};
  std::map<std::string, ListingQuery> queries;
  queries["list"].From = "blog";
  queries["list"].Limit = 12;
  ASSERT_TRUE(writeFragment(out.Path(), "blog/a", "A & co", "item", "_bundle/chrome/x.html", {{"body", "<p>x</p>"}},
                            queries, &nav));
  std::string text = zar::testing::ReadFile(out / "_bundle/fragments/blog/a.json");
  EXPECT_NE(text.find("\"queries\": {\n    \"list\": {\n      \"from\": \"blog\",\n      \"limit\": 12"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"next\": {\n      \"Title\": \"B\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"prev\""), std::string::npos);
  auto back = readFragment(out.Path(), "_bundle/fragments/blog/a.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Title, "A & co");
  EXPECT_EQ(back->Slots->at("body"), "<p>x</p>");
  EXPECT_EQ(back->Siblings->Next->Abs, "/blog/b/");
  EXPECT_FALSE(back->Siblings->Prev.has_value());

  out.Write("_bundle/fragments/n.json", R"({"id":"n","title":"","kind":"page","slots":null})");
  auto null_slots = readFragment(out.Path(), "_bundle/fragments/n.json");
  ASSERT_TRUE(null_slots.has_value());
  EXPECT_FALSE(null_slots->Slots.has_value());
  EXPECT_EQ(composeHTML("<title></title><main data-slot=\"body\">old</main>", {}, false, *null_slots),
            "<title>n</title><main data-slot=\"body\"></main>");
  EXPECT_FALSE(readFragment(out.Path(), "_bundle/fragments/none.json").has_value());
  EXPECT_EQ(readChrome(out.Path(), "").error().Message(), "site: missing chrome");
}

TEST(Bundle, ComposePlacesSiblingsTitleAndMenu) {
  Fragment f;
  f.ID = "blog/a";
  f.Title = "Fish & Chips";
  f.Slots = SlotMap{{"body", "<p>x</p>"}};
  f.Siblings = SiblingNav{std::nullopt, listingLink{"B", "b/index.html", "/blog/b/"}};
  std::vector<menuItem> menu{{"Home", "../../index.html", false}};
  std::string chrome = R"(<title></title><nav><a data-each="menu" href="#">x</a></nav><main data-slot="body"></main>)";
  EXPECT_EQ(composeHTML(chrome, menu, false, f),
            R"(<title>Fish &amp; Chips</title><nav><a href="../../index.html">Home</a></nav>)"
            R"(<main data-slot="body"><p>x</p><nav class="zar-siblings"><a class="zar-next" rel="next" )"
            R"(href="/blog/b/">B</a></nav></main>)");
  EXPECT_EQ(f.Slots->at("body"), "<p>x</p>");

  // A chrome with its own siblings repetition lists them there and nowhere else.
  std::string with_each = R"(<title>Kept</title><main data-slot="body"></main><a data-each="siblings" href="#">s</a>)";
  EXPECT_EQ(composeHTML(with_each, {}, false, f),
            R"(<title>Kept</title><main data-slot="body"><p>x</p></main><a href="/blog/b/">B</a>)");
}

TEST(Bundle, RobotsElementFollowsThePagesOwnFlag) {
  Fragment f;
  f.ID = "p";
  f.Slots = SlotMap{{"body", "How we use NoIndex pages"}};
  std::string chrome = "<head><title>t</title></head><body data-slot=\"body\"></body>";
  std::string hidden = composeHTML(chrome, {}, true, f);
  EXPECT_EQ(hidden,
            "<head><title>t</title>  <meta name=\"robots\" content=\"noindex\">\n</head>"
            "<body data-slot=\"body\">How we use NoIndex pages</body>");
  EXPECT_EQ(composeHTML(chrome, {}, false, f).find("robots"), std::string::npos);
  EXPECT_EQ(composeHTML("<body></body>", {}, true, f), "<body></body>");
}

TEST(Bundle, DiskMenuLinksBetweenPageFolders) {
  std::vector<CatalogPage> pages(2);
  pages[0].ID = "home";
  pages[0].Path = "/";
  pages[0].Title = "Home";
  pages[1].ID = "about";
  pages[1].Path = "/about/";
  pages[1].Title = "About";
  auto from_post = diskMenu(pages, "blog/first-post", "home");
  ASSERT_EQ(from_post.size(), 2u);
  EXPECT_EQ(from_post[0].Href, "../../index.html");
  EXPECT_EQ(from_post[1].Href, "../../about/index.html");
  auto from_home = diskMenu(pages, "home", "home");
  EXPECT_EQ(from_home[1].Href, "about/index.html");
  EXPECT_TRUE(from_home[0].Current);
  EXPECT_EQ(diskMenu(pages, "about", "home")[0].Href, "../index.html");
}

TEST(Bundle, WriterWritesEveryFileAndAnswersTheFirstFailureInQueueOrder) {
  TempDir dir;
  zar::testing::WriteFile(dir.Path("plain"), "a file, not a folder");
  exportWriter w;
  for (int i = 0; i < 600; ++i) {
    w.put(dir.Path("out/p" + std::to_string(i % 7) + "/" + std::to_string(i) + ".html"), std::to_string(i), "good");
    if (i == 300) w.put(dir.Path("plain/first.html"), "x", "first");
  }
  w.put(dir.Path("plain/second.html"), "x", "second");
  auto failed = w.finish();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->label, "first");
  EXPECT_NE(failed->error.Message().find("plain"), std::string::npos) << failed->error.Message();
  EXPECT_EQ(zar::testing::ReadFile(dir.Path("out/p4/599.html")), "599");
  EXPECT_EQ(zar::testing::ReadFile(dir.Path("out/p0/0.html")), "0");

  exportWriter clean;
  clean.put(dir.Path("out/one.html"), "1", "one");
  EXPECT_FALSE(clean.finish().has_value());
  EXPECT_EQ(zar::testing::ReadFile(dir.Path("out/one.html")), "1");
}

// Item pages each in a folder of their own beside fragments sharing one folder: the tree
// the writer leaves is the one writeExportFile leaves file by file, modes included,
// whether or not the folders were told ahead, and a folder made once serves every file
// put into it later.
TEST(Bundle, WriterLeavesTheTreeOfOneWriteAfterAnother) {
  TempDir dir;
  auto tree = [](const std::string& top) {
    std::map<std::string, std::string> out;
    base::Walk(top, [&](const std::string& abs, const base::DirEntry& e, const Error*) {
      struct stat st {};
      EXPECT_EQ(::lstat(abs.c_str(), &st), 0) << abs;
      std::string rel = abs.substr(top.size());
      out[rel] = std::to_string(st.st_mode) + (e.IsDir() ? std::string() : " " + zar::testing::ReadFile(abs));
      return base::WalkAction::Continue;
    });
    return out;
  };
  auto files = [](const std::string& top) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      out.push_back({top + "/blog/post-" + n + "/index.html", "page " + n});
      out.push_back({top + "/_bundle/fragments/blog/post-" + n + ".json", "fragment " + n});
    }
    out.push_back({top + "/blog/index.html", "listing"});
    out.push_back({top + "/blog/post-7/index.html", "page 7 again"});
    return out;
  };
  const std::string one = dir.Path("one");
  for (const auto& [abs, data] : files(one)) ASSERT_TRUE(writeExportFile(abs, data)) << abs;
  const std::string stage = dir.Path("project/.zar-stage-x");
  ASSERT_TRUE(base::MkdirAll(stage, 0755));
  // Once with every folder made as its first file comes, once with the folders of half
  // the files told ahead.
  for (bool told : {false, true}) {
    ASSERT_TRUE(base::RemoveAll(stage));
    ASSERT_TRUE(base::MkdirAll(stage, 0755));
    exportWriter w(stage, "", dir.Path("project"));
    auto all = files(stage);
    if (told) {
      std::vector<std::string> ahead;
      for (size_t k = 0; k < all.size() / 2; ++k) ahead.push_back(all[k].first);
      w.expect(ahead);
    }
    for (auto& [abs, data] : all) w.put(abs, data, "blog");
    EXPECT_FALSE(w.finish().has_value());
    EXPECT_EQ(tree(stage), tree(one)) << told;
  }
  EXPECT_EQ(zar::testing::ReadFile(stage + "/blog/post-7/index.html"), "page 7 again");
}

}  // namespace
}  // namespace zar::site
