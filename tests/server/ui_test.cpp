#include "server/ui.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "embedded/embedded.h"
#include "fake_engine.h"
#include "files/query/query.h"
#include "server/respond.h"
#include "server/server.h"

namespace zar::server {
namespace {

using testing::FakeEngine;
using testing::Req;

const std::string kIndex = "<!doctype html><div id=\"root\"></div>";

std::string bundle() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::unique_ptr<Server> uiServer(std::map<std::string, std::string> files) {
  Server::Options o;
  o.Engine = std::make_shared<FakeEngine>();
  o.UI = FileTree::FromMap(std::move(files));
  return std::make_unique<Server>(std::move(o));
}

net::Recorder get(const Server& s, std::string_view method, std::string_view target,
                  std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  net::Request r = Req(method, target);
  for (auto [k, v] : headers) r.Headers.Set(k, v);
  net::Recorder w;
  s.handleUI(w, r);
  return w;
}

TEST(UI, EntryPageForApplicationPathsAndNotForTheAPI) {
  auto s = uiServer({{"index.html", kIndex}, {"assets/app.js", bundle()}, {"assets/app.css", "body{}"}});
  for (const char* path : {"/", "/index.html", "/notes/a/b/c", "/assets/", "/assets", "/assets/missing.js"}) {
    net::Recorder w = get(*s, "GET", path);
    EXPECT_EQ(w.Code(), 200) << path;
    EXPECT_EQ(w.Body(), kIndex) << path;
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8") << path;
  }
  EXPECT_EQ(get(*s, "GET", "/assets/app.css").SentHeaders().Get("Content-Type"), "text/css; charset=utf-8");
  net::Recorder w = get(*s, "GET", "/api/v1/nothing");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  w = get(*s, "POST", "/notes");
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Body(), "method not allowed\n");
  EXPECT_EQ(get(*uiServer({}), "GET", "/x").Code(), 404);
}

TEST(UI, HeadAndRanges) {
  const std::string js = bundle();
  auto s = uiServer({{"index.html", kIndex}, {"assets/app.js", js}});
  net::Recorder w = get(*s, "HEAD", "/assets/app.js");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.SentHeaders().Get("Content-Length"), "1000");
  EXPECT_EQ(w.SentHeaders().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(w.SentHeaders().Has("Last-Modified"));
  EXPECT_FALSE(w.SentHeaders().Has("ETag"));

  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::string body;
  } cases[] = {
      {"bytes=-100", 206, "bytes 900-999/1000", js.substr(900)},
      {"bytes=0-0", 206, "bytes 0-0/1000", js.substr(0, 1)},
      {"bytes=990-", 206, "bytes 990-999/1000", js.substr(990)},
      {"bytes=995-5000", 206, "bytes 995-999/1000", js.substr(995)},
      {"bytes=-5000", 206, "bytes 0-999/1000", js},
      {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=5-1", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=0-999,0-999", 200, "", js},  // more than the whole: served whole
  };
  for (const Case& c : cases) {
    w = get(*s, "GET", "/assets/app.js", {{"Range", c.range}});
    EXPECT_EQ(w.Code(), c.status) << c.range;
    EXPECT_EQ(w.SentHeaders().Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(w.Body(), c.body) << c.range;
  }
  w = get(*s, "GET", "/assets/app.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(w.Code(), 200);

  w = get(*s, "GET", "/assets/app.js", {{"Range", "bytes=0-1, 10-12"}});
  EXPECT_EQ(w.Code(), 206);
  std::string type = w.SentHeaders().Get("Content-Type");
  ASSERT_TRUE(base::HasPrefix(type, "multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(w.Body(), "--" + boundary + "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: text/javascript; "
                          "charset=utf-8\r\n\r\nab\r\n--" + boundary +
                          "\r\nContent-Range: bytes 10-12/1000\r\nContent-Type: text/javascript; "
                          "charset=utf-8\r\n\r\nklm\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Length"), std::to_string(w.Body().size()));
}

TEST(UI, TreeNamesAndContentTypes) {
  FileTree t = FileTree::FromMap({{"a/b.txt", "x"}});
  EXPECT_TRUE(t.Open("a/b.txt"));
  for (const char* bad : {"", ".", "a", "a/", "/a/b.txt", "a//b.txt", "a/./b.txt", "a/../a/b.txt", "missing"}) {
    EXPECT_FALSE(t.Open(bad)) << bad;
  }
  struct Case {
    const char* name;
    std::string_view type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"}, {"a.CSS", "text/css; charset=utf-8"},
      {"codec.wasm", "application/wasm"},          {"LICENSE.txt", "text/plain; charset=utf-8"},
      {"0-255.pbf", "application/x-protobuf"},     {"noext", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(contentTypeByExtension(c.name), c.type) << c.name;
  EXPECT_EQ(sniffContentType("  <HTML><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(sniffContentType(std::string_view("\0asm\1\0\0\0", 8)), "application/wasm");
  EXPECT_EQ(sniffContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string_view("\x01\x02", 2)), "application/octet-stream");
}

// The entry page mounts into root and loads the one script and one style sheet that
// the interface build put into the embedded tree.
TEST(UI, EmbeddedEntryPageLoadsTheBundle) {
  auto page = embedded::Find("dist/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string_view::npos);
  EXPECT_NE(page->find("<script type=\"module\" src=\"/assets/app.js\"></script>"), std::string_view::npos);
  EXPECT_NE(page->find("<link rel=\"stylesheet\" href=\"/assets/app.css\">"), std::string_view::npos);
  FileTree t = FileTree::Embedded("dist");
  auto got = t.Open("index.html");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *page);
  for (const char* asset : {"assets/app.js", "assets/app.css"}) {
    auto bytes = t.Open(asset);
    ASSERT_TRUE(bytes) << asset;
    EXPECT_FALSE(bytes->empty()) << asset;
  }
}

struct Rec {
  std::string Name;
  int64_t N = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("name", &Rec::Name), json::Field("n", &Rec::N)); }
};

TEST(Respond, JsonForms) {
  net::Recorder w;
  w.Headers().Set("X", "1");
  w.WriteHeader(201);
  writeJSON(w, Rec{"a<b", 2});
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), "{\"name\":\"a\\u003cb\",\"n\":2}\n");

  net::Recorder plain;
  writeJSON(plain, Rec{"x", 1});
  EXPECT_EQ(plain.Code(), 200);
  EXPECT_EQ(plain.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");

  auto tagged = jsonETag(Rec{"x", 1});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->Bytes, R"({"name":"x","n":1})");
  EXPECT_EQ(tagged->Tag, "\"" + base::Sha256Hex(tagged->Bytes) + "\"");
  EXPECT_EQ(jsonETag(Rec{"x", 1})->Tag, tagged->Tag);
  EXPECT_NE(jsonETag(Rec{"x", 2})->Tag, tagged->Tag);

  net::Request r = Req("GET", "/api/v1/x");
  net::Recorder full;
  writeJSONETag(full, r, Rec{"x", 1});
  EXPECT_EQ(full.Code(), 200);
  EXPECT_EQ(full.Body(), tagged->Bytes);
  EXPECT_EQ(full.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(full.SentHeaders().Get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(full.SentHeaders().Get("ETag"), tagged->Tag);
  for (std::string inm : {"\"other\", " + tagged->Tag, "W/" + tagged->Tag, std::string("*")}) {
    r.Headers.Set("If-None-Match", inm);
    net::Recorder w304;
    writeJSONETag(w304, r, Rec{"x", 1});
    EXPECT_EQ(w304.Code(), 304) << inm;
    EXPECT_EQ(w304.Body(), "") << inm;
    EXPECT_EQ(w304.SentHeaders().Get("ETag"), tagged->Tag);
    EXPECT_EQ(w304.SentHeaders().Get("Cache-Control"), "private, no-cache");
  }
  r.Headers.Set("If-None-Match", "\"other\"");
  net::Recorder miss;
  writeJSONETag(miss, r, Rec{"x", 1});
  EXPECT_EQ(miss.Code(), 200);
}

TEST(Respond, ErrorsTimingAndSwitches) {
  net::Recorder q;
  writeErr(q, Wrap(Error::Of(files::QueryError{"bad filter"}), "search"));
  EXPECT_EQ(q.Code(), 400);
  EXPECT_EQ(q.Body(), "search: bad filter\n");
  net::Recorder e;
  writeErr(e, Error("disk on fire"));
  EXPECT_EQ(e.Code(), 500);
  EXPECT_EQ(e.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.SentHeaders().Get("X-Content-Type-Options"), "nosniff");

  net::Recorder t;
  appendServerTiming(t, "db", std::chrono::microseconds(1234) + std::chrono::nanoseconds(999));
  appendServerTiming(t, "render", std::chrono::milliseconds(20));
  // A tie rounds to the even digit, as printf does.
  appendServerTiming(t, "tie", std::chrono::microseconds(1250));
  EXPECT_EQ(t.Headers().Get("Server-Timing"), "db;dur=1.2, render;dur=20.0, tie;dur=1.2");

  for (const char* yes : {"1", "yes", " TRUE ", "Yes", "true"}) EXPECT_TRUE(queryTruthy(yes)) << yes;
  for (const char* no : {"", "on", "2", "0", "no", "y"}) EXPECT_FALSE(queryTruthy(no)) << no;
  EXPECT_TRUE(isOperationID("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isOperationID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isOperationID("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isOperationID("0123456789abcdef0123456789abcdef\n"));
}

TEST(Health, CarriesTheServersFlags) {
  Server::Options o;
  o.Engine = std::make_shared<FakeEngine>();
  o.ReadOnly = true;
  Server s(std::move(o));
  net::Recorder w;
  net::Request r = Req("GET", "/healthz");
  s.handleHealth(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\":true,\"name\":\"p\",\"auth\":false,\"readOnly\":true}\n");
}

}  // namespace
}  // namespace zar::server
