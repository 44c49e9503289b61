#include "net/router.h"

#include <gtest/gtest.h>

#include "net/recorder.h"

namespace zar::net {
namespace {

// A mux whose handlers answer with their own pattern, so tests see who served.
struct Table {
  Mux mux;
  explicit Table(std::initializer_list<const char*> patterns) {
    for (const char* p : patterns) {
      std::string pattern = p;
      auto st = mux.Handle(pattern, [pattern](ResponseWriter& w, Request&) { (void)w.Write(pattern); });
      EXPECT_TRUE(st) << pattern << ": " << st.error().Message();
    }
  }
  Recorder Serve(std::string_view method, std::string_view target, Request* out = nullptr) {
    auto r = NewRequest(method, target);
    EXPECT_TRUE(r) << target;
    Recorder w;
    mux.ServeHTTP(w, *r);
    if (out) *out = std::move(*r);
    return w;
  }
  std::string Who(std::string_view method, std::string_view target) {
    Recorder w = Serve(method, target);
    return w.Code() == 200 ? w.Body() : std::to_string(w.Code());
  }
};

TEST(Mux, MostSpecificPatternWins) {
  Table t({"/", "GET /api/v1/plugins/{id}", "GET /api/v1/plugins/catalog", "GET /api/v1/types/{id}",
           "GET /api/v1/types/{id}/docs", "GET /api/v1/types/{id}/refs/{path...}", "GET /api/v1/types/{id}/{path...}",
           "POST /api/v1/maps/place", "POST /api/v1/maps/{name}", "GET /api/v1/content/{path...}", "GET /{$}",
           "HEAD /api/v1/head", "GET /api/v1/head", "/static/", "GET /static/app.js"});
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/api/v1/plugins/catalog", "GET /api/v1/plugins/catalog"},
      {"GET", "/api/v1/plugins/zar.vectors", "GET /api/v1/plugins/{id}"},
      {"GET", "/api/v1/types/note/docs", "GET /api/v1/types/{id}/docs"},
      {"GET", "/api/v1/types/note/refs/a.note", "GET /api/v1/types/{id}/refs/{path...}"},
      {"GET", "/api/v1/types/note/x/y.note", "GET /api/v1/types/{id}/{path...}"},
      {"GET", "/api/v1/types/note", "GET /api/v1/types/{id}"},
      {"POST", "/api/v1/maps/place", "POST /api/v1/maps/place"},
      {"POST", "/api/v1/maps/alps", "POST /api/v1/maps/{name}"},
      {"GET", "/api/v1/content/", "GET /api/v1/content/{path...}"},
      {"GET", "/", "GET /{$}"},
      {"POST", "/", "/"},
      {"GET", "/index.html", "/"},
      {"DELETE", "/api/v1/plugins/x", "/"},  // a method with no route falls to the catch-all
      {"HEAD", "/api/v1/plugins/catalog", "GET /api/v1/plugins/catalog"},
      {"HEAD", "/api/v1/head", "HEAD /api/v1/head"},
      {"GET", "/api/v1/head", "GET /api/v1/head"},
      {"GET", "/static/app.js", "GET /static/app.js"},
      {"GET", "/static/css/a.css", "/static/"},
      {"PUT", "/static/app.js", "/static/"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Who(c.method, c.target), c.want) << c.method << " " << c.target;
}

TEST(Mux, PathValuesAreDecodedPerSegment) {
  Table t({"GET /a/{id}/b/{path...}", "GET /c/{x}"});
  Request r;
  t.Serve("GET", "/a/x%20y/b/dir%2Fsub/f%3F.txt?q=1", &r);
  EXPECT_EQ(r.PathValue("id"), "x y");
  EXPECT_EQ(r.PathValue("path"), "dir/sub/f?.txt");
  EXPECT_EQ(r.PathValue("missing"), "");
  // An escaped slash stays inside one segment for a single wildcard.
  t.Serve("GET", "/c/a%2Fb", &r);
  EXPECT_EQ(r.PathValue("x"), "a/b");
  auto m = t.mux.Match("GET", "/a/1/b/");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Pattern, "GET /a/{id}/b/{path...}");
  ASSERT_EQ(m->Values.size(), 2u);
  EXPECT_EQ(m->Values[1], (std::pair<std::string, std::string>{"path", ""}));
}

TEST(Mux, RefusesConflictsAndMalformedPatterns) {
  struct Case {
    std::vector<const char*> first;
    const char* second;
  } conflicts[] = {
      {{"GET /a/{x}"}, "GET /a/{y}"},                        // same requests, other name
      {{"GET /a/b"}, "GET /a/b"},                            // duplicate
      {{"GET /a/{x}"}, "/a/b"},                              // method more specific, path less
      {{"GET /{x...}"}, "/a/b"},
      {{"POST /api/v1/plugins/{id}/actions/{action}"}, "POST /api/v1/plugins/stages/{token}/refresh"},
      {{"/a/{x}/c"}, "/a/b/{y}"},
      {{"GET /a/"}, "GET /a/{rest...}"},
      {{"HEAD /x/{a}"}, "GET /x/y"},
  };
  for (const auto& c : conflicts) {
    Mux mux;
    for (const char* p : c.first) ASSERT_TRUE(mux.Handle(p, [](ResponseWriter&, Request&) {}));
    auto st = mux.Handle(c.second, [](ResponseWriter&, Request&) {});
    ASSERT_FALSE(st) << c.second;
    EXPECT_NE(st.error().Message().find("conflicts with pattern"), std::string::npos) << st.error().Message();
  }
  // Pairs that look alike but never share a request, or where one is strictly more specific.
  Mux ok;
  for (const char* p : {"GET /a/{x}", "POST /a/{x}", "GET /a/b", "GET /a/{x}/c", "GET /a/{x}/{y...}", "/a/",
                        "GET /a/{$}", "HEAD /a/b", "/", "GET /b/{x}", "GET /b/{x}/"}) {
    auto st = ok.Handle(p, [](ResponseWriter&, Request&) {});
    EXPECT_TRUE(st) << p << ": " << st.error().Message();
  }
  for (const char* bad : {"", "GET", "GET a/b", "example.com/a", "GET /a/{x", "GET /a/x{y}", "GET /{x...}/b",
                          "GET /{$}/x", "GET /{}", "GET /{1x}", "GET /{x}/{x}", "GET /a/../b", "G(T /a",
                          "GET /a//b"}) {
    EXPECT_FALSE(Mux().Handle(bad, [](ResponseWriter&, Request&) {})) << bad;
  }
}

TEST(Mux, RedirectsToCleanPathAndSubtree) {
  Table t({"GET /healthz", "GET /api/v1/live/{path...}", "GET /api/v1/site", "GET /api/v1/site/{path...}", "/"});
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/v1/../../healthz", "/healthz"},
      {"/api/v1/../healthz", "/api/healthz"},
      {"/api/v1/%2e%2e/%2E%2E/healthz", "/healthz"},  // decoded dots are cleaned too
      {"//healthz?a=1", "/healthz?a=1"},
      {"/api/./v1/site/", "/api/v1/site/"},
      {"/api/v1/live", "/api/v1/live/"},
      {"/api/v1/live?x=%20", "/api/v1/live/?x=%20"},
      {"/api/v1/x/../live", "/api/v1/live/"},
  };
  for (const Case& c : cases) {
    Recorder w = t.Serve("GET", c.target);
    EXPECT_EQ(w.Code(), 301) << c.target;
    EXPECT_EQ(w.SentHeaders().Get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(t.Who("GET", "/api/v1/site"), "GET /api/v1/site");
  EXPECT_EQ(t.Who("GET", "/api/v1/live/"), "GET /api/v1/live/{path...}");
}

// With a catch-all registered, as the workspace server's table has, nothing is
// answered by the multiplexer itself: unknown paths and methods reach "/".
TEST(Mux, CatchAllTakesUnknownPathsAndMethods) {
  Table t({"/", "GET /api/v1/project", "POST /api/v1/login", "GET /api/v1/live/{path...}"});
  EXPECT_EQ(t.Who("DELETE", "/api/v1/project"), "/");
  EXPECT_EQ(t.Who("GET", "/api/v1/login"), "/");
  EXPECT_EQ(t.Who("HEAD", "/api/v1/project"), "GET /api/v1/project");
  EXPECT_EQ(t.Who("PUT", "/nothing/at/all"), "/");
  EXPECT_EQ(t.Who("POST", "/api/v1/live"), "/");  // the slash redirect is only for a matching method
  EXPECT_EQ(t.Serve("GET", "/api/v1/live").Code(), 301);
}

TEST(Mux, AnswersNotFoundAndMethodNotAllowed) {
  Table t({"GET /api/v1/project", "PATCH /api/v1/project", "POST /x/{id}"});
  Recorder w = t.Serve("DELETE", "/api/v1/project");
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.SentHeaders().Get("Allow"), "GET, HEAD, PATCH");
  EXPECT_EQ(w.Body(), "Method Not Allowed\n");
  w = t.Serve("GET", "/nothing");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.Serve("GET", "/x/1").SentHeaders().Get("Allow"), "POST");
}

}  // namespace
}  // namespace zar::net
