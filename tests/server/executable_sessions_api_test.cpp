// The six session routes against a real engine, their handlers called as the server
// calls them with a store whose clock the test moves: tokens, single-use claims, source
// names, owners, both deadlines, posters from multipart and JSON bodies, and deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "../support/tempdir.h"
#include "app/engine.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/executable/executable.h"
#include "server/api/executable/executable_routes.h"
#include "server/api/executable/executable_session.h"
#include "server/engine_adapter.h"
#include "server/server.h"
#include "server/session.h"

namespace zar::server::api::executable {
namespace {

using namespace std::chrono_literals;
using Clock = executableSessionStore::Clock;

const std::string kTprev = "ZAR-TEST-PREVIEW\n0 fixture program";

std::string field(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  return m && m->IsString() ? m->AsString() : "<none>";
}

class SessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    zar::testing::WriteFile(dir_ / ".zevarizov/config.toml", "");
    zar::testing::WriteFile(dir_ / "g.tprev", kTprev);
    sha_ = base::Sha256Hex(kTprev);
    auto engine = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    server_ = std::make_unique<Server>(Server::Options{.Engine = std::make_shared<EngineAdapter>(engine_)});
    store_.useClockForTest([this] { return now_; });
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  net::Recorder Call(SessionHandler h, const std::string& method, const std::string& target, std::string body = {},
                     const std::string& id = "", const std::string& user = "alice", const std::string& fp = "fp1",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    net::Recorder w;
    net::Request r = server::testing::Req(method, target, std::move(body));
    if (!id.empty()) r.SetPathValue("id", id);
    if (!user.empty()) r.SetContext(withIdentity(r.Context(), identity{user, {"read", "execute"}, fp, ""}));
    for (const auto& [k, v] : headers) r.Headers.Set(k, v);
    h(store_, *server_, *engine_, w, r);
    return w;
  }
  net::Recorder Source(const std::string& id, const std::string& claim, const std::string& name = "",
                       const std::string& method = "GET", const std::string& user = "alice") {
    net::Recorder w;
    net::Request r = server::testing::Req(method, "/api/v1/executable/sessions/" + id + "/source?claim=" + claim);
    r.SetPathValue("id", id);
    if (!name.empty()) r.SetPathValue("name", name);
    r.SetContext(withIdentity(r.Context(), identity{user, {"read", "execute"}, "fp1", ""}));
    handleExecutableSessionSource(store_, *server_, *engine_, w, r);
    return w;
  }
  std::string createBody() const {
    return R"({"path":"g.tprev","profileId":"test-launch","sourceRevision":")" + sha_ +
           R"(","artifactsRevision":"opaque:test-launch"})";
  }
  struct Made {
    std::string id, bundle, poster;
  };
  Made Create() {
    net::Recorder w = Call(handleExecutableSessionCreate, "POST", "/api/v1/executable/sessions", createBody());
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return {field(w.Body(), "id"), field(w.Body(), "bundleClaim"), field(w.Body(), "posterClaim")};
  }
  net::Recorder Bundle(const Made& m, const std::string& user = "alice", const std::string& fp = "fp1") {
    return Call(handleExecutableSessionBundle, "POST", "/api/v1/executable/sessions/" + m.id + "/bundle",
                R"({"claim":")" + m.bundle + R"("})", m.id, user, fp);
  }
  net::Recorder PosterJSON(const Made& m, const std::string& image) {
    return Call(handleExecutableSessionPoster, "POST", "/api/v1/executable/sessions/" + m.id + "/poster",
                R"({"claim":")" + m.poster + R"(","image":")" + base::Base64Encode(image) + R"("})", m.id);
  }
  static void ExpectText(const net::Recorder& w, int status, const std::string& text) {
    EXPECT_EQ(w.Code(), status) << w.Body();
    EXPECT_EQ(w.Body(), text + "\n");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  }

  zar::testing::TempDir dir_{"zar-execsessions-"};
  std::shared_ptr<app::Engine> engine_;
  std::unique_ptr<Server> server_;
  executableSessionStore store_;
  Clock::time_point t0_ = Clock::now();
  Clock::time_point now_ = t0_;
  std::string sha_;
};

TEST_F(SessionRoutes, TheFamilyServesEveryRow) {
  std::vector<std::string_view> ids;
  for (const Binding& b : Table().Handlers) ids.push_back(b.Handler);
  for (const Row& row : Table().Rows) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), row.Handler), ids.end()) << row.Handler;
  }
  EXPECT_EQ(Table().Rows.size(), 15u);
}

TEST_F(SessionRoutes, CreateHandsOutTokensAndTheBundleOnce) {
  net::Recorder made = Call(handleExecutableSessionCreate, "POST", "/api/v1/executable/sessions", createBody());
  ASSERT_EQ(made.Code(), 200) << made.Body();
  EXPECT_EQ(field(made.Body(), "id").size(), 22u);
  EXPECT_EQ(field(made.Body(), "bundleClaim").size(), 43u);
  EXPECT_EQ(field(made.Body(), "posterClaim").size(), 43u);
  EXPECT_EQ(field(made.Body(), "sourceClaim"), field(made.Body(), "bundleClaim"));
  EXPECT_EQ(made.SentHeaders().Get("Server-Timing").rfind("session-create;dur=", 0), 0u);
  Made m{field(made.Body(), "id"), field(made.Body(), "bundleClaim"), field(made.Body(), "posterClaim")};

  // HEAD of the source peeks and leaves the claim usable.
  net::Recorder head = Source(m.id, m.bundle, "", "HEAD");
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.SentHeaders().Get("Content-Length"), std::to_string(kTprev.size()));
  EXPECT_EQ(head.Body(), "");

  net::Recorder first = Bundle(m);
  ASSERT_EQ(first.Code(), 200) << first.Body();
  EXPECT_EQ(first.SentHeaders().Get("Content-Type"), "application/vnd.zar.executable-launch-bundle.v1");
  EXPECT_EQ(first.SentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(first.Body().rfind("ZYRBNDL\x01", 0), 0u);
  EXPECT_TRUE(first.Body().ends_with("ZAR-TEST-PREVIEW-ROM\n"));
  ExpectText(Bundle(m), 409, "executable bundle claim already used");
  ExpectText(Source(m.id, m.bundle), 409, "source already fetched; Start again for a new session");
  ExpectText(Source(m.id, m.bundle, "", "HEAD"), 409, "source already fetched; Start again for a new session");
}

TEST_F(SessionRoutes, CreateRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"{", 400, "invalid json"},
      {R"({"profileId":"test-launch"})", 400, "path and profileId required"},
      {R"({"path":"g.tprev","profileId":"  "})", 400, "path and profileId required"},
      {R"({"path":"g.tprev","profileId":"test-launch"})", 400, "source revision required"},
      {R"({"path":"g.tprev","profileId":"test-launch","sourceRevision":"x"})", 400, "artifactsRevision required"},
      {R"({"path":"missing.tprev","profileId":"test-launch","sourceRevision":"x","artifactsRevision":"a"})", 404,
       "file not found"},
  };
  for (const Case& c : cases) {
    ExpectText(Call(handleExecutableSessionCreate, "POST", "/api/v1/executable/sessions", c.body), c.status, c.text);
  }
  // A changed source is the stale-source problem.
  net::Recorder stale = Call(handleExecutableSessionCreate, "POST", "/api/v1/executable/sessions",
                             R"({"path":"g.tprev","profileId":"test-launch","sourceRevision":")" +
                                 std::string(64, '0') + R"(","artifactsRevision":"opaque:test-launch"})");
  EXPECT_EQ(stale.Code(), 409) << stale.Body();
  EXPECT_EQ(stale.SentHeaders().Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(field(stale.Body(), "code"), "stale-source");
  // No identity: prepared, then refused, and nothing is held.
  ExpectText(Call(handleExecutableSessionCreate, "POST", "/api/v1/executable/sessions", createBody(), "", ""), 401,
             "unauthorized: sign in");
  EXPECT_EQ(store_.sizeForTest(), 0u);
  // The store's bound.
  for (size_t i = 0; i < executableSessionStore::kMaxSessions; ++i) Create();
  ExpectText(Call(handleExecutableSessionCreate, "POST", "/api/v1/executable/sessions", createBody()), 429,
             "too many live executable sessions");
}

TEST_F(SessionRoutes, SourceNamesAndRefusals) {
  Made m = Create();
  const std::string longName(121, 'n');
  for (const std::string& bad : {std::string(".."), std::string("."), longName, std::string("a\"b"),
                                 std::string("dir/.."), std::string("x\x01y")}) {
    ExpectText(Source(m.id, m.bundle, bad), 400, "bad source name");
  }
  EXPECT_TRUE(validSessionSourceName(std::string(120, 'n')));
  EXPECT_TRUE(validSessionSourceName("dir\\game.bin"));
  EXPECT_TRUE(validSessionSourceName("dir/game.bin/"));
  ExpectText(Source(m.id, ""), 400, "claim required");
  ExpectText(Source(m.id, m.bundle, "", "POST"), 405, "method not allowed");
  ExpectText(Source(m.id, m.poster), 403, "executable bundle claim invalid");

  net::Recorder named = Source(m.id, m.bundle, "dir\\game.bin", "HEAD");
  EXPECT_EQ(named.Code(), 200);
  EXPECT_EQ(named.SentHeaders().Get("Content-Disposition"), "inline; filename=\"dir\\game.bin\"");
  net::Recorder plain = Source(m.id, m.bundle);
  EXPECT_EQ(plain.Code(), 200);
  EXPECT_EQ(plain.SentHeaders().Get("Content-Disposition"), "inline; filename=\"source\"");
  EXPECT_EQ(plain.SentHeaders().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain.SentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(plain.Body(), kTprev);
  ExpectText(Bundle(m), 409, "executable bundle claim already used");
}

TEST_F(SessionRoutes, OwnersAndDeletion) {
  Made m = Create();
  ExpectText(Bundle(m, "bob"), 404, "executable session not found");
  ExpectText(Bundle(m, "alice", "fp2"), 404, "executable session not found");  // a new password
  ExpectText(Source(m.id, m.bundle, "", "GET", "bob"), 404, "executable session not found");
  ExpectText(Call(handleExecutableSessionDelete, "DELETE", "/api/v1/executable/sessions/" + m.id, "", m.id, "bob"),
             404, "executable session not found");
  net::Recorder gone = Call(handleExecutableSessionDelete, "DELETE", "/api/v1/executable/sessions/" + m.id, "", m.id);
  EXPECT_EQ(gone.Code(), 204);
  EXPECT_EQ(gone.Body(), "");
  ExpectText(Call(handleExecutableSessionDelete, "DELETE", "/api/v1/executable/sessions/" + m.id, "", m.id), 404,
             "executable session not found");
  ExpectText(Bundle(m), 404, "executable session not found");
  ExpectText(Call(handleExecutableSessionDelete, "DELETE", "/api/v1/executable/sessions/x", "", "x", ""), 401,
             "unauthorized: sign in");
}

TEST_F(SessionRoutes, DeadlinesThroughTheRoutes) {
  // Untouched for 15 minutes and a second: each of the three requests finds nothing.
  for (int which = 0; which < 3; ++which) {
    now_ = t0_;
    Made m = Create();
    now_ = t0_ + 15min + 1s;
    net::Recorder w = which == 0   ? Bundle(m)
                      : which == 1 ? Source(m.id, m.bundle)
                                   : PosterJSON(m, "jpeg");
    ExpectText(w, 404, "executable session not found");
    EXPECT_EQ(store_.sizeForTest(), 0u);
  }
  // A bundle fetched at minute 10: 409 until minute 25, 404 after; a poster after 15 is 404.
  now_ = t0_;
  Made m = Create();
  Made p = Create();
  now_ = t0_ + 10min;
  ASSERT_EQ(Bundle(m).Code(), 200);
  ASSERT_EQ(Bundle(p).Code(), 200);
  now_ = t0_ + 25min;
  ExpectText(Bundle(m), 409, "executable bundle claim already used");
  ExpectText(Source(m.id, m.bundle), 409, "source already fetched; Start again for a new session");
  ExpectText(PosterJSON(p, "jpeg"), 404, "executable session not found");
  now_ = t0_ + 25min + 1s;
  ExpectText(Bundle(m), 404, "executable session not found");
  ExpectText(Source(m.id, m.bundle), 404, "executable session not found");
}

// A JPEG of the given size from cjpeg, padded with a comment segment to pad bytes when
// asked.
std::string jpegOf(const zar::testing::TempDir& dir, int width, int height) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int i = 0; i < width * height; ++i) ppm += std::string{char(i % 251), char(i % 13 * 19), char(77)};
  zar::testing::WriteFile(dir / "p.ppm", ppm);
  std::string cmd = "cjpeg -quality 90 '" + (dir / "p.ppm") + "' > '" + (dir / "p.jpg") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return zar::testing::ReadFile(dir / "p.jpg");
}

std::string posterForm(const std::string& boundary, const std::string& claim, const std::string& image) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"claim\"\r\n\r\n" + claim + "\r\n--" +
         boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"blob\"\r\nContent-Type: image/jpeg\r\n\r\n" +
         image + "\r\n--" + boundary + "--\r\n";
}

TEST_F(SessionRoutes, PostersFromFormsAndJSON) {
  const std::string boundary = "zarposterboundary";
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  auto postForm = [&](const Made& m, const std::string& claim, const std::string& image,
                      std::vector<std::pair<std::string, std::string>> headers) {
    headers.insert(headers.begin(), form.begin(), form.end());
    return Call(handleExecutableSessionPoster, "POST", "/api/v1/executable/sessions/" + m.id + "/poster",
                posterForm(boundary, claim, image), m.id, "alice", "fp1", headers);
  };

  // Too large: read to 131,073 bytes, refused by the thumbnail check, the claim spent.
  Made big = Create();
  ExpectText(postForm(big, big.poster, std::string(300000, 'j'), {}), 500, "not a jpeg thumb");
  ExpectText(postForm(big, big.poster, jpegOf(dir_, 16, 16), {}), 409, "executable poster claim already used");

  // The header's claim beats the field's, and an accepted poster becomes the thumbnail.
  Made m = Create();
  const std::string jpeg = jpegOf(dir_, 256, 256);
  net::Recorder ok = postForm(m, "not-the-claim", jpeg, {{"X-Zar-Poster-Claim", " " + m.poster + " "}});
  EXPECT_EQ(ok.Code(), 204) << ok.Body();
  EXPECT_EQ(ok.Body(), "");
  std::string rows;
  {
    std::string cmd = "sqlite3 '" + (dir_ / ".zevarizov/db/thumbs.sqlite") +
                      "' 'select path, edge, generator from thumbs' > '" + (dir_ / "rows.txt") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    rows = zar::testing::ReadFile(dir_ / "rows.txt");
  }
  EXPECT_NE(rows.find("g.tprev|256|executable-poster:"), std::string::npos) << rows;
  EXPECT_NE(rows.find(";be=browser-capture;"), std::string::npos) << rows;
  EXPECT_NE(rows.find("src=" + sha_), std::string::npos) << rows;
  EXPECT_NE(rows.find("rev=opaque:test-launch"), std::string::npos) << rows;

  // The refusals of the poster route, in their order.
  Made r = Create();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {form, "not a form", 400, "invalid multipart"},
      {form, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"claim\"\r\n\r\nc\r\n--" + boundary + "--\r\n",
       400, "image required"},
      {{}, "{", 400, "invalid json"},
      {{}, R"({"claim":"c"})", 400, "image required"},
      {{}, R"({"claim":"c","image":"***"})", 400, "invalid image encoding"},
      {{}, R"({"image":"AAAA"})", 400, "claim required"},
      {{}, R"({"claim":"wrong","image":"AAAA"})", 403, "executable poster claim invalid"},
  };
  for (const Case& c : cases) {
    ExpectText(Call(handleExecutableSessionPoster, "POST", "/api/v1/executable/sessions/" + r.id + "/poster", c.body,
                    r.id, "alice", "fp1", c.headers),
               c.status, c.text);
  }
  // JSON with a picture that is no JPEG: the claim is spent first, then the refusal.
  ExpectText(PosterJSON(r, "not a jpeg"), 500, "not a jpeg thumb");
  ExpectText(PosterJSON(r, jpeg), 409, "executable poster claim already used");
}

TEST_F(SessionRoutes, InspectionWithinItsLimit) {
  auto inspect = [&](std::chrono::nanoseconds limit, const std::string& inm = "") {
    net::Recorder w;
    net::Request r = server::testing::Req("GET", "/api/v1/executable/inspect/g.tprev");
    r.SetPathValue("path", "g.tprev");
    if (!inm.empty()) r.Headers.Set("If-None-Match", inm);
    serveExecutableInspect(*engine_, w, r, limit);
    return w;
  };
  net::Recorder ok = inspect(kExecutableInspectLimit);
  ASSERT_EQ(ok.Code(), 200) << ok.Body();
  const std::string tag = "\"" + sha_ + "-test-preview@test-build-1\"";
  EXPECT_EQ(ok.SentHeaders().Get("ETag"), tag);
  EXPECT_EQ(ok.SentHeaders().Get("Server-Timing").rfind("inspect;dur=", 0), 0u);
  net::Recorder same = inspect(kExecutableInspectLimit, "W/" + tag);
  EXPECT_EQ(same.Code(), 304);
  EXPECT_EQ(same.Body(), "");
  EXPECT_FALSE(same.SentHeaders().Get("Server-Timing").empty());
  // A request without a deadline of its own is cut off at the limit; the inspection's
  // error is answered as every engine error is.
  ExpectText(inspect(1ns), 500, "context deadline exceeded");
}

TEST_F(SessionRoutes, PreviewAndCandidates) {
  zar::testing::WriteFile(dir_ / "notes.txt", "plain words\n");
  auto call = [&](void (*h)(Server&, app::Engine&, net::ResponseWriter&, net::Request&), const std::string& route,
                  const std::string& path) {
    net::Recorder w;
    net::Request r = server::testing::Req("GET", "/api/v1/executable/" + route + "/" + path);
    r.SetPathValue("path", path);
    h(*server_, *engine_, w, r);
    return w;
  };
  net::Recorder eligible = call(handleExecutablePreview, "preview", "g.tprev");
  ASSERT_EQ(eligible.Code(), 200) << eligible.Body();
  EXPECT_EQ(eligible.Body().rfind(R"({"eligible":true,"manifest":{"schema":"zar.executable-preview.v1")", 0), 0u)
      << eligible.Body();
  EXPECT_EQ(eligible.SentHeaders().Get("ETag"), "\"" + sha_ + "-test-preview@test-build-1\"");
  EXPECT_EQ(eligible.SentHeaders().Get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(eligible.SentHeaders().Get("Server-Timing").rfind("inspect;dur=", 0), 0u);
  for (const std::string& path : {std::string("notes.txt"), std::string("missing.tprev")}) {
    net::Recorder plain = call(handleExecutablePreview, "preview", path);
    EXPECT_EQ(plain.Code(), 200) << path;
    EXPECT_EQ(plain.Body(), "{\"eligible\":false}\n") << path;
    EXPECT_EQ(plain.SentHeaders().Get("Cache-Control"), "") << path;
    EXPECT_EQ(plain.SentHeaders().Get("Server-Timing"), "") << path;
    EXPECT_EQ(plain.SentHeaders().Get("ETag"), "") << path;
  }
  EXPECT_EQ(call(handleExecutablePreviewEligible, "preview-eligible", "g.tprev").Body(),
            R"({"eligible":true,"provider":{"id":"test-preview","title":"test-preview"}})" "\n");
  EXPECT_EQ(call(handleExecutablePreviewEligible, "preview-eligible", "notes.txt").Body(), "{\"eligible\":false}\n");
}

}  // namespace
}  // namespace zar::server::api::executable
