// Typed documents, canvases, text counts, managed links, references, agent work
// packages, llms.txt and sidecars through a real `zar serve`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

namespace t = zar::testing;

// The body as one chunk, so the request declares no length.
std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// A canvas file card with the given id pointing at file.
std::string FileCard(const std::string& id, const std::string& file) {
  return "{\"id\":\"" + id + "\",\"type\":\"file\",\"file\":\"" + file +
         "\",\"x\":0,\"y\":0,\"width\":1,\"height\":1}";
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DocumentsAPI : public ServedProject {
 protected:
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& h = {}) {
    return Http(port_, method, target, h, body);
  }
  // Starts a scan and waits until it has ended.
  void Rescan() {
    ASSERT_EQ(Post("/api/v1/scan", "").status / 100, 2);
    for (int i = 0; i < 250 && Get("/api/v1/scan").body.find("\"scanning\":true") != std::string::npos; ++i) {
      ::usleep(20000);
    }
  }
};

TEST_F(DocumentsAPI, TypeCatalogueTagsSwitchingAndListings) {
  for (int i = 0; i < 120; ++i) {
    t::WriteFile(dir_ / ("notes/n" + std::to_string(100 + i) + ".note"), "{\"title\":\"N\",\"body\":\"x\"}");
  }
  Serve();

  Reply first = Get("/api/v1/types");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_FALSE(first.Header("etag").empty());
  EXPECT_EQ(first.Header("cache-control"), "private, no-cache");
  EXPECT_EQ(Get("/api/v1/types", {{"If-None-Match", "\"x\", W/" + first.Header("etag")}}).status, 304);

  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  const std::vector<Case> refusals = {
      {"GET", "/api/v1/types/nope", "", 404, "404 page not found\n"},
      {"PATCH", "/api/v1/types/nope", "{\"enabled\":false}", 404, "404 page not found\n"},
      {"PATCH", "/api/v1/types/note", "{}", 400, "enabled is required\n"},
      {"PATCH", "/api/v1/types/note", "{\"enabled\":null}", 400, "enabled is required\n"},
      {"PATCH", "/api/v1/types/note", "", 400, "EOF\n"},
      {"GET", "/api/v1/types/nope/templates", "", 404, "404 page not found\n"},
      {"POST", "/api/v1/types/article/fields/categories", "", 400, "category required\n"},
      {"POST", "/api/v1/types/article/fields/title", "{\"from\":\"a\"}", 400, "field cannot be rewritten\n"},
      {"POST", "/api/v1/types/note/notes/n100.note", "", 405, "method not allowed\n"},
  };
  for (const Case& c : refusals) {
    Reply r = Send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.method << " " << c.target;
  }
  EXPECT_EQ(Get("/api/v1/types/note/templates").body, "{\"roles\":[\"full\"]}\n");

  // The page size: 25 unless given, never more than 100; a negative offset is 0.
  for (const auto& [query, rows] : std::vector<std::pair<std::string, size_t>>{
           {"", 25}, {"?limit=0", 25}, {"?limit=500", 100}, {"?limit=7&offset=-3", 7}, {"?offset=115", 5}}) {
    Reply page = Get("/api/v1/types/note/docs" + query);
    ASSERT_EQ(page.status, 200) << query << ": " << page.body;
    EXPECT_EQ(CountOf(page.body, "\"path\":\"@home/notes/"), rows) << query;
    EXPECT_NE(page.body.find("\"total\":120"), std::string::npos) << query;
  }

  // A disabled type is still described, its documents are shown and rendered, only
  // its listing is gone; the catalogue's tag moves on.
  Reply off = Send("PATCH", "/api/v1/types/note", "{\"enabled\":false}");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_NE(off.body.find("\"enabled\":false"), std::string::npos);
  Reply after = Get("/api/v1/types", {{"If-None-Match", first.Header("etag")}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("etag"), first.Header("etag"));
  EXPECT_EQ(Get("/api/v1/types/note").status, 200);
  EXPECT_EQ(Get("/api/v1/types/note/docs").body, "404 page not found\n");
  Reply doc = Get("/api/v1/types/note/notes/n100.note");
  EXPECT_EQ(doc.status, 200) << doc.body;
  EXPECT_NE(doc.body.find("\"title\":\"N\""), std::string::npos) << doc.body;
  Reply html = Get("/api/v1/types/note/notes/n100.note/render");
  EXPECT_EQ(html.status, 200) << html.body;
  EXPECT_EQ(html.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(html.Header("server-timing").starts_with("render;dur=")) << html.Header("server-timing");
}

TEST_F(DocumentsAPI, ABulkEditThatStopsPartWaySaysWhatItSaved) {
  t::WriteFile(dir_ / "a.article", R"({"title":"A","blocks":[]})");
  t::WriteFile(dir_ / "bad.article", "{not json");
  t::WriteFile(dir_ / "c.article", R"({"title":"C","blocks":[]})");
  Serve();

  Reply part = Post("/api/v1/types/article/apply/categories",
                    R"({"value":"v","paths":["a.article","bad.article","c.article"]})");
  EXPECT_EQ(part.status, 500);
  EXPECT_EQ(part.body, "could not read article (1 document saved before the failure)\n");
  EXPECT_NE(t::ReadFile(dir_ / "a.article").find("\"v\""), std::string::npos);
  EXPECT_EQ(t::ReadFile(dir_ / "c.article").find("\"v\""), std::string::npos);
  Reply none = Post("/api/v1/types/article/apply/categories", R"({"value":"w","paths":["bad.article"]})");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "could not read article\n");
}

TEST_F(DocumentsAPI, TypedDocumentErrorsAndRenderBodies) {
  t::WriteFile(dir_ / "a.note", "{\"title\":\"A\",\"body\":\"hello\"}");
  t::WriteFile(dir_ / "broken.note", "{not json");
  t::WriteFile(dir_ / "plain.txt", "x");
  Serve();

  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/api/v1/types/note/missing.note", 404, "file not found"},
      {"/api/v1/types/note/broken.note", 422, "could not read document"},
      {"/api/v1/types/note/plain.txt", 400, "not a typed document"},
      {"/api/v1/types/note/a.note/render?role=poster", 400, "unknown note template \"poster\""},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.target << ": " << r.body;
  }

  // An unsaved body of up to 4 MiB is rendered; one byte more is refused. Sent without
  // a declared length, the render route's own cap is what decides.
  std::string head = "{\"title\":\"Draft\",\"body\":\"";
  std::string tail = "\"}";
  std::string exact = head + std::string(4194304 - head.size() - tail.size(), 'y') + tail;
  Headers chunked = {{"Transfer-Encoding", "chunked"}};
  Reply rendered = Send("POST", "/api/v1/types/note/new.note/render", Chunked(exact), chunked);
  EXPECT_EQ(rendered.status, 200) << rendered.body.substr(0, 200);
  EXPECT_NE(rendered.body.find("Draft"), std::string::npos);
  Reply over = Send("POST", "/api/v1/types/note/new.note/render", Chunked(exact + " "), chunked);
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, "could not read document\n");
}

TEST_F(DocumentsAPI, CanvasesAndTextCounts) {
  t::WriteFile(dir_ / "a.txt", "one two\nthree\n");
  t::WriteFile(dir_ / "board.canvas",
               "{\"nodes\":[" + FileCard("n1", "a.txt") + "," + FileCard("n2", "gone.txt") + "]}");
  t::WriteFile(dir_ / "bad.canvas", "{\"nodes\":");
  t::WriteFile(dir_ / "bin.dat", std::string("a\0b", 3));
  std::filesystem::create_directories(dir_ / "folder");
  Serve();

  Reply board = Get("/api/v1/canvas/board.canvas");
  ASSERT_EQ(board.status, 200) << board.body;
  EXPECT_NE(board.body.find("\"target\":{\"path\":\"@home/a.txt\",\"exists\":true"), std::string::npos) << board.body;
  EXPECT_EQ(board.body.find("\"edges\""), std::string::npos);
  Reply list = Get("/api/v1/canvases");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"nodes\":2,\"edges\":0,\"broken\":1"), std::string::npos) << list.body;
  EXPECT_EQ(Get("/api/v1/canvas-refs/a.txt").body, "[{\"path\":\"@home/board.canvas\",\"node\":\"n1\"}]\n");
  EXPECT_EQ(Get("/api/v1/analysis/a.txt").body,
            "{\"lines\":2,\"words\":3,\"bytes\":14,\"encoding\":\"UTF-8\"}\n");

  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/v1/canvas/a.txt", 400},     {"/api/v1/canvas/none.canvas", 404}, {"/api/v1/canvas/bad.canvas", 422},
      {"/api/v1/analysis/bin.dat", 400}, {"/api/v1/analysis/none.txt", 404},  {"/api/v1/analysis/folder", 404},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
  }
}

TEST_F(DocumentsAPI, RelatedFilesComeFromReferencesWithoutAVectorIndex) {
  t::WriteFile(dir_ / "pics/p.jpg", "jpeg");
  t::WriteFile(dir_ / "lone.txt", "alone");
  t::WriteFile(dir_ / "board.canvas", "{\"nodes\":[" + FileCard("n1", "pics/p.jpg") + "]}");
  Serve();
  Reply related = Get("/api/v1/related/pics/p.jpg");
  EXPECT_EQ(related.status, 200) << related.body;
  EXPECT_EQ(related.body, "[{\"path\":\"@home/board.canvas\",\"via\":\"canvas\",\"label\":\"n1\"}]\n");
  Reply none = Get("/api/v1/related/lone.txt");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "null\n");
  Reply empty = Get("/api/v1/related/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "path escapes project root\n");
}

TEST_F(DocumentsAPI, CanvasListIsGoneWhenSwitchedOff) {
  SetConfigValue("features", "canvases", "false");
  Serve();
  Reply r = Get("/api/v1/canvases");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(DocumentsAPI, LinksCreateRetargetResolveAndCheck) {
  t::WriteFile(dir_ / "a.txt", "a");
  t::WriteFile(dir_ / "b.txt", "b");
  t::WriteFile(dir_ / "taken.txt", "t");
  Serve();

  struct Case {
    std::string target, body;
    Headers headers;
    int status;
    std::string text;
  };
  const std::vector<Case> refusals = {
      {"/api/v1/fs/link", "{\"links\":[]}", {}, 400, "links required\n"},
      {"/api/v1/fs/link", "{\"links\":[{\"target\":\"a.txt\",\"path\":\"one.link\"},{\"target\":\"a.txt\"}]}", {},
       400, "target and path required\n"},
      {"/api/v1/fs/link", "{\"links\":[{\"target\":\"a.txt\",\"path\":\"taken.txt\"}]}", {}, 409,
       "destination already exists"},
      {"/api/v1/fs/link", "nope", {}, 400, "invalid json\n"},
      {"/api/v1/fs/link-retarget", "{\"link\":\"a.link\"}", {}, 400, "link and target required\n"},
      {"/api/v1/fs/link-retarget", "{\"link\":\"a.link\",\"target\":\"b.txt\"}", {}, 400, "If-Match required\n"},
      {"/api/v1/fs/link-retarget", "{\"link\":\"a.link\",\"target\":\"b.txt\"}", {{"If-Match", " * "}}, 400,
       "If-Match required\n"},
      {"/api/v1/fs/link-retarget", "{\"link\":\"a.link\",\"target\":\"b.txt\"}", {{"If-Match", "\"1-2-3-4\""}}, 400,
       "unusable If-Match\n"},
      {"/api/v1/fs/link-retarget", "{\"link\":\"gone.link\",\"target\":\"b.txt\"}", {{"If-Match", "\"1-2\""}}, 404,
       "file not found\n"},
  };
  for (const Case& c : refusals) {
    Reply r = Send("POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << ": " << r.body;
  }
  // The refused list wrote nothing, not even its complete entry.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "one.link"));

  Reply made = Post("/api/v1/fs/link", "{\"links\":[{\"target\":\"a.txt\",\"path\":\"a.link\"}]}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "{\"paths\":[\"@home/a.link\"]}\n");
  EXPECT_EQ(Get("/api/v1/link-refs/a.txt").body, "[{\"Path\":\"@home/a.link\"}]\n");
  Reply resolved = Get("/api/v1/link-resolve/a.link");
  EXPECT_NE(resolved.body.find("\"resolved\":\"@home/a.txt\",\"state\":\"ok\""), std::string::npos) << resolved.body;
  EXPECT_EQ(Get("/api/v1/link-resolve/a.txt").status, 400);

  // The version check is the handler's: a tag of another size is stale.
  std::string version = Get("/api/v1/content/a.link").Header("x-zar-version");
  ASSERT_FALSE(version.empty());
  std::string stale = version.substr(0, version.find('-') + 1) + "1\"";
  std::string body = "{\"link\":\"a.link\",\"target\":\"b.txt\"}";
  Reply conflict = Post("/api/v1/fs/link-retarget", body, {{"If-Match", stale}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "file changed on disk since it was read\n");
  std::string plain = Get("/api/v1/content/taken.txt").Header("x-zar-version");
  Reply not_link =
      Post("/api/v1/fs/link-retarget", "{\"link\":\"taken.txt\",\"target\":\"b.txt\"}", {{"If-Match", plain}});
  EXPECT_EQ(not_link.status, 400);
  EXPECT_TRUE(not_link.body.starts_with("not a link")) << not_link.body;
  Reply moved = Post("/api/v1/fs/link-retarget", body, {{"If-Match", "W/" + version}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, "{\"path\":\"a.link\"}\n");
  EXPECT_NE(Get("/api/v1/link-resolve/a.link").body.find("\"resolved\":\"@home/b.txt\""), std::string::npos);

  ASSERT_EQ(Post("/api/v1/fs/link", "{\"links\":[{\"target\":\"taken.txt\",\"path\":\"t.link\"}]}").status, 200);
  std::filesystem::remove(dir_ / "taken.txt");
  Rescan();
  Reply checked = Get("/api/v1/link-check");
  EXPECT_NE(checked.body.find("\"path\":\"@home/t.link\""), std::string::npos) << checked.body;
  EXPECT_EQ(checked.body.find("a.link"), std::string::npos) << checked.body;
}

TEST_F(DocumentsAPI, InboundBrokenRefsAndRepair) {
  t::WriteFile(dir_ / "a.txt", "a");
  std::string nodes;
  for (int i = 0; i < 150; ++i) nodes += FileCard("n" + std::to_string(i), "a.txt") + ",";
  t::WriteFile(dir_ / "board.canvas", "{\"nodes\":[" + nodes + FileCard("lost", "gone.txt") + "]}");
  Serve();

  for (const char* limit : {"0", "102", "word", "-1"}) {
    Reply r = Get(std::string("/api/v1/inbound-refs/a.txt?limit=") + limit);
    EXPECT_EQ(r.status, 400) << limit;
    EXPECT_EQ(r.body, "inbound reference limit must be 1 through 101\n") << limit;
  }
  EXPECT_EQ(CountOf(Get("/api/v1/inbound-refs/a.txt?limit=101").body, "\"path\":"), 101u);
  EXPECT_EQ(CountOf(Get("/api/v1/inbound-refs/a.txt").body, "\"path\":"), 150u);

  Reply broken = Get("/api/v1/broken-refs?scope=board.canvas");
  ASSERT_EQ(broken.status, 200) << broken.body;
  EXPECT_NE(broken.body.find("gone.txt"), std::string::npos) << broken.body;

  Reply version = Get("/api/v1/refs/version/board.canvas");
  ASSERT_EQ(version.status, 200) << version.body;
  Reply missing = Get("/api/v1/refs/version/nowhere.canvas");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.body.find(dir_.Path()), std::string::npos) << missing.body;
  ASSERT_TRUE(version.body.starts_with("{\"version\":\"sha256:")) << version.body;
  std::string v = version.body.substr(12, 71);
  Reply changed = Post("/api/v1/refs/repair", "{\"source\":\"board.canvas\",\"location\":\"node:lost\","
                                              "\"expectedTarget\":\"other.txt\",\"target\":\"a.txt\",\"version\":\"" +
                                                  v + "\"}");
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_TRUE(changed.body.starts_with("reference target changed")) << changed.body;
  Reply none = Post("/api/v1/refs/repair-batch", "{\"source\":\"board.canvas\",\"version\":\"" + v +
                                                     "\",\"changes\":[]}");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_TRUE(none.body.starts_with("invalid zar path")) << none.body;
  EXPECT_EQ(Post("/api/v1/refs/repair", "{").body, "invalid json\n");

  Reply fixed = Post("/api/v1/refs/repair", "{\"source\":\"board.canvas\",\"location\":\"node:lost\","
                                            "\"expectedTarget\":\"gone.txt\",\"target\":\"a.txt\",\"version\":\"" +
                                                v + "\"}");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_NE(fixed.body.find("\"path\":\"@home/board.canvas\""), std::string::npos) << fixed.body;
  EXPECT_EQ(CountOf(t::ReadFile(dir_ / "board.canvas"), "gone.txt"), 0u);
  // The version it was repaired at is spent.
  Reply again = Post("/api/v1/refs/repair", "{\"source\":\"board.canvas\",\"location\":\"node:n1\","
                                            "\"expectedTarget\":\"a.txt\",\"target\":\"a.txt\",\"version\":\"" +
                                                v + "\"}");
  EXPECT_EQ(again.status, 409) << again.body;
}

TEST_F(DocumentsAPI, WorkPackagesLlmsAndSidecars) {
  t::WriteFile(dir_ / "docs/one.txt", "one");
  t::WriteFile(dir_ / "photos/a.jpg", "jpeg");
  Serve();

  Reply pkg = Get("/api/v1/agent/work-package?folder=docs");
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_TRUE(pkg.body.starts_with("{\"recipe\":\"naive\",\"folder\":\"docs\"")) << pkg.body;
  EXPECT_EQ(Get("/api/v1/agent/work-package").body, "folder required\n");
  Reply unknown = Get("/api/v1/agent/work-package?folder=docs&recipe=x");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "unknown work package recipe \"x\"\n");

  size_t d = pkg.body.find("\"promptDigest\":\"");
  ASSERT_NE(d, std::string::npos);
  std::string digest = pkg.body.substr(d + 16, 64);
  t::WriteFile(dir_ / "docs/two.txt", "two");
  Rescan();
  Reply stale = Post("/api/v1/agent/work-package/save", "{\"folder\":\"docs\",\"promptDigest\":\"" + digest + "\"}");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.body, "file changed on disk since it was read: work package changed; prepare it again\n");
  EXPECT_EQ(Post("/api/v1/agent/work-package/save", "{\"recipe\":\"naive\"}").body, "folder required\n");

  // A pasted reply the preview refuses is the operator's mistake: 422 with its own text.
  struct Case {
    std::string route, body;
    int status;
    std::string text;
  };
  const std::vector<Case> pastes = {
      {"preview", "{\"folder\":\"docs\"}", 400, "folder and paste required\n"},
      {"preview", "", 400, "EOF\n"},
      {"preview", "{\"folder\":\"docs\",\"paste\":\"{\\\"blocks\\\":[]}\"}", 422, "article title is required\n"},
      {"apply", "{\"folder\":\"docs\",\"paste\":\"{\\\"title\\\":\\\"T\\\"}\"}", 422, "article blocks are required\n"},
      {"preview", "{\"folder\":\"docs\",\"recipe\":\"x\",\"paste\":\"{}\"}", 422,
       "unknown work package recipe \"x\"\n"},
      {"apply", "{\"folder\":\"docs\",\"recipe\":\"operations\",\"paste\":\"{\\\"operations\\\":[]}\"}", 422,
       "operations array is empty\n"},
      {"apply",
       "{\"folder\":\"docs\",\"dest\":\"photos/x.article\",\"paste\":\"{\\\"title\\\":\\\"T\\\",\\\"blocks\\\":[]}\"}",
       422, "destination \"photos/x.article\" is outside the package folder docs\n"},
      {"preview", "{\"folder\":\"nothing\",\"paste\":\"{\\\"title\\\":\\\"T\\\",\\\"blocks\\\":[]}\"}", 422,
       "no indexed files under nothing\n"},
      {"apply", "{\"folder\":\"nothing\",\"recipe\":\"operations\",\"paste\":\"{\\\"operations\\\":[{}]}\"}", 422,
       "no indexed files under nothing\n"},
      {"preview", "{\"folder\":\"../up\",\"paste\":\"{\\\"title\\\":\\\"T\\\",\\\"blocks\\\":[]}\"}", 422,
       "path escapes project root\n"},
  };
  for (const Case& c : pastes) {
    Reply r = Post("/api/v1/agent/work-package/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.route << " " << c.body;
  }
  Reply applied = Post("/api/v1/agent/work-package/apply",
                       "{\"folder\":\"docs\",\"paste\":\"{\\\"title\\\":\\\"T\\\",\\\"blocks\\\":[]}\"}");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, "{\"recipe\":\"naive\",\"path\":\"@home/docs/untitled.article\"}\n");

  Reply normal = Get("/llms.txt");
  ASSERT_EQ(normal.status, 200) << normal.body;
  EXPECT_EQ(normal.Header("content-type"), "text/plain; charset=utf-8");
  Reply api = Get("/api/v1/llms.txt");
  Reply full = Get("/llms-full.txt");
  EXPECT_EQ(api.body, normal.body);
  EXPECT_EQ(full.status, 200);
  for (const Reply* r : {&normal, &api, &full}) EXPECT_EQ(r->Header("cache-control"), "private, no-cache");

  EXPECT_EQ(Get("/api/v1/meta/for/").body,
            "{\"target\":\"\",\"sidecar\":{\"path\":\"\",\"exists\":false,\"paired\":false}}\n");
  Reply bare = Get("/api/v1/meta/for/photos/a.jpg");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_NE(bare.body.find("\"exists\":false"), std::string::npos) << bare.body;
  EXPECT_EQ(bare.body.find("\"meta\""), std::string::npos) << bare.body;
  EXPECT_EQ(bare.body.find("\"version\""), std::string::npos) << bare.body;
  EXPECT_EQ(Get("/api/v1/meta/index").body, "{\"byTarget\":{}}\n");
}

}  // namespace
}  // namespace zar::e2e
