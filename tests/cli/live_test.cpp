// The live command in process: its words (actions, value flags, the kept first tree),
// pages rendered from a real project as HTML or JSON with their status deciding the
// exit code, snapshots saved and listed, and the refusals of --listen before serving.
#include "cli/commands/live.h"

#include <gtest/gtest.h>

#include <regex>

#include "content_util.h"

namespace zar::cli {
namespace {

using testing::Exec;
using testing::Ran;

TEST(LiveWordsTest, RefusalsNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"snapshot", "t.sitetree", "snapshots"}, "live takes one action"},
      {{"snapshot", "snapshot"}, "live takes one action"},
      {{"a.sitetree", "b.sitetree"}, "live takes at most one tree"},
      {{"--port", "0"}, "invalid --port"},
      {{"--port=x"}, "invalid --port"},
      {{"--asof", "yesterday"}, "invalid --asof"},
      {{"--asof="}, "invalid --asof"},
      {{"--path"}, "--path requires a value"},
      {{"--prefix"}, "--prefix requires a value"},
      {{"--asof"}, "--asof requires a value"},
      {{"--snapshot"}, "--snapshot requires a value"},
      {{"--host"}, "--host requires a value"},
      {{"--port"}, "--port requires a value"},
      {{"--paths", "/"}, "unknown flag --paths"},
      {{"-h2"}, "unknown flag -h2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"live"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Exec(args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, "zar: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(LiveWordsTest, Values) {
  auto p = parseLive(std::vector<std::string>{"snapshot", "a.sitetree", "--listen", "snapshots", "--path", "--json",
                                              "--prefix=/p", "--host=", "--port", "70000", "--port=8000",
                                              "--asof", " 2024-05-01 ", "--snapshot=20240101T000000Z",
                                              "--allow-remote", "--", "b.sitetree"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->action, "listen");  // --listen replaces snapshot, and a later action word is ignored
  EXPECT_EQ(p->tree, "a.sitetree");  // a tree after "--" does not replace the first
  EXPECT_EQ(p->path, "--json");
  EXPECT_FALSE(p->json);
  EXPECT_EQ(p->prefix, "/p");
  EXPECT_EQ(p->host, "");
  EXPECT_EQ(p->port, 8000);
  EXPECT_EQ(p->asOf, base::Time::Date(2024, 5, 1, 23, 59, 59));
  EXPECT_EQ(p->snapshot, "20240101T000000Z");
  EXPECT_TRUE(p->allowRemote);

  auto q = parseLive(std::vector<std::string>{"--listen", "snapshot", "--", "t.sitetree", "--bogus"});
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->action, "listen");
  EXPECT_EQ(q->tree, "t.sitetree");
  EXPECT_EQ(q->path, "/");

  auto r = parseLive(std::vector<std::string>{"", "t.sitetree", "--asof=2024-05-01T10:00:00+02:00", "--port=70000"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->tree, "t.sitetree");
  EXPECT_EQ(r->asOf, base::Time::Date(2024, 5, 1, 8));
  EXPECT_EQ(r->port, 70000);  // out of range for a port, refused when the server binds
}

class LiveCommandTest : public testing::InitedProjectTest {
 protected:
  void SetUp() override {
    InitedProjectTest::SetUp();
    testing::WriteFile(Path("site.sitetree"), R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home"},
      {"id":"about","type":"page","parent":"home","title":"About"}]})");
  }
};

TEST_F(LiveCommandTest, RendersPagesAndErrors) {
  Ran page = Exec({"live", "site.sitetree", "--path", "/about/"});
  EXPECT_EQ(page.code, 0) << page.err;
  EXPECT_NE(page.out.find("<title>About</title>"), std::string::npos) << page.out;
  EXPECT_EQ(page.err, "");

  const std::string not_found =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title></head>"
      "<body><p>Not found.</p></body></html>";
  Ran js = Exec({"live", "site.sitetree", "--path", "/nope", "--json"});
  EXPECT_EQ(js.code, 0);
  EXPECT_EQ(js.out,
            "{\n  \"contentType\": \"text/html; charset=utf-8\",\n  \"html\": \"\\u003c!doctype html\\u003e"
            "\\u003chtml lang=\\\"en\\\"\\u003e\\u003chead\\u003e\\u003cmeta charset=\\\"utf-8\\\"\\u003e"
            "\\u003ctitle\\u003eNot found\\u003c/title\\u003e\\u003c/head\\u003e\\u003cbody\\u003e\\u003cp"
            "\\u003eNot found.\\u003c/p\\u003e\\u003c/body\\u003e\\u003c/html\\u003e\",\n  \"noIndex\": false,\n"
            "  \"status\": 404\n}\n");
  EXPECT_EQ(js.err, "");
  Ran missing = Exec({"live", "site.sitetree", "--path=/nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, not_found);
  EXPECT_EQ(missing.err, "");

  // An asset names a file, which the command never prints.
  Ran asset = Exec({"live", "site.sitetree", "--path", "/_asset/_zar/layouts/default.css"});
  EXPECT_EQ(asset.code, 0) << asset.err;
  EXPECT_EQ(asset.out, "");

  // No tree, or not a tree: an error without a page.
  for (std::vector<std::string> args : {std::vector<std::string>{"live"}, {"live", "notes.txt", "--json"}}) {
    Ran none = Exec(args);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "zar: not a site tree\n");
  }
}

TEST_F(LiveCommandTest, SnapshotsSavedAndListed) {
  Ran empty = Exec({"live", "snapshots", "site.sitetree"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Exec({"live", "site.sitetree", "snapshots", "--json"}).out, "[]\n");

  Ran saved = Exec({"live", "snapshot", "site.sitetree"});
  EXPECT_EQ(saved.code, 0) << saved.err;
  std::smatch m;
  const std::regex stamp(R"(((\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z)\n)");
  ASSERT_TRUE(std::regex_match(saved.out, m, stamp)) << saved.out;
  Ran listed = Exec({"live", "snapshots", "site.sitetree"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out,
            m[1].str() + "\t" + m[2].str() + "-" + m[3].str() + "-" + m[4].str() + "T" + m[5].str() + ":" +
                m[6].str() + ":" + m[7].str() + "Z\n");

  Ran js = Exec({"live", "snapshot", "site.sitetree", "--json"});
  EXPECT_EQ(js.code, 0) << js.err;
  EXPECT_NE(js.out.find("\"tree\": \"site.sitetree\""), std::string::npos) << js.out;
  EXPECT_NE(js.out.find("\"path\": \".zevarizov/site-snaps/site.sitetree/"), std::string::npos) << js.out;

  struct Case {
    std::string tree;
    std::string err;
  } refused[] = {
      {"notes.txt", "zar: not a site tree\n"},
      {"../outside.sitetree", "zar: path escapes project root\n"},
  };
  for (const Case& c : refused) {
    Ran r = Exec({"live", "snapshot", c.tree});
    EXPECT_EQ(r.code, 1) << c.tree;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LiveCommandTest, ListenRefusalsBeforeServing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"live", "--listen"}, "zar: live --listen needs a tree or [[sites]] in config.toml\n"},
      {{"live", "site.sitetree", "--listen", "--host", "0.0.0.0"}, "zar: binding to 0.0.0.0 requires --allow-remote\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  Ran bad_port = Exec({"live", "site.sitetree", "--listen", "--port", "70000"});
  EXPECT_EQ(bad_port.code, 1);
  EXPECT_TRUE(bad_port.err.starts_with("zar: ")) << bad_port.err;
  EXPECT_EQ(bad_port.out, "");
}

}  // namespace
}  // namespace zar::cli
