// Executable previews through the shipped binary: the fifteen routes of a real
// `zar serve` with curl (inspect tags and timings, artifacts and their headers,
// extraction and its problems, launch sessions with their bundle, source and poster,
// the guard chains with sign-in on, and read-only servers), the downloaded bundle read
// by the independent bundle reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "served.h"

namespace zar::e2e {
namespace {

const std::string kProgram = "ZAR-TEST-PREVIEW\n0 a served program";

class ExecutableServed : public ServedProject {
 protected:
  void SetUp() override {
    ServedProject::SetUp();
    if (IsSkipped()) return;
    dir_.Write("g.tprev", kProgram);
    dir_.Write("notes.txt", "plain words\n");
    sha_ = base::Sha256Hex(kProgram);
  }
  // Signs in as name with the password s3cret; the cookie "zar_session=...".
  std::string Login(const std::string& name) {
    Reply r = Post("/api/v1/login", "{\"name\":\"" + name + "\",\"password\":\"s3cret\"}");
    std::string cookie = r.Header("set-cookie");
    EXPECT_FALSE(cookie.empty()) << name << ": " << r.status << " " << r.body;
    return cookie.substr(0, cookie.find(';'));
  }
  void AddUsers() {
    dir_.Write("pw.txt", "s3cret\n");
    ASSERT_EQ(RunIn(dir_, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
    ASSERT_EQ(RunIn(dir_, {"user", "add", "editor", "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
              0);
    ASSERT_EQ(RunIn(dir_, {"user", "add", "player", "--allow", "read,execute", "--password-stdin"}, dir_ / "pw.txt")
                  .code,
              0);
  }
  void ServeReadOnly() {
    ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    Ran up = RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)});
    ASSERT_EQ(up.code, 0) << up.err;
  }
  std::string CreateBody() const {
    return R"({"path":"g.tprev","profileId":"test-launch","sourceRevision":")" + sha_ +
           R"(","artifactsRevision":"opaque:test-launch"})";
  }
  static std::string Member(const std::string& body, const std::string& name) {
    size_t at = body.find("\"" + name + "\":\"");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  }
  static int StatusOf(const std::string& reply) { return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0; }

  std::string sha_;
};

TEST_F(ExecutableServed, InspectArtifactsAndExtractionWithCurl) {
  Serve();
  const std::string tag = "\"" + sha_ + "-test-preview@test-build-1\"";
  std::string inspect = Curl({}, "/api/v1/executable/inspect/g.tprev");
  ASSERT_EQ(StatusOf(inspect), 200) << inspect;
  EXPECT_EQ(HeaderOf(inspect, "etag"), tag);
  EXPECT_EQ(HeaderOf(inspect, "cache-control"), "private, no-cache");
  EXPECT_EQ(HeaderOf(inspect, "server-timing").rfind("inspect;dur=", 0), 0u) << HeaderOf(inspect, "server-timing");
  EXPECT_NE(BodyOf(inspect).find("\"schema\":\"zar.executable-preview.v1\""), std::string::npos);
  for (const std::string& inm : {tag, std::string("*")}) {
    std::string again = Curl({"-H", "If-None-Match: " + inm}, "/api/v1/executable/inspect/g.tprev");
    EXPECT_EQ(StatusOf(again), 304) << again;
    EXPECT_EQ(HeaderOf(again, "etag"), tag);
    EXPECT_EQ(HeaderOf(again, "cache-control"), "private, no-cache");
    EXPECT_FALSE(HeaderOf(again, "server-timing").empty());
    EXPECT_EQ(BodyOf(again), "");
  }
  // Preview and eligibility: a candidate, and a file no provider claims.
  std::string preview = Curl({}, "/api/v1/executable/preview/g.tprev");
  EXPECT_EQ(StatusOf(preview), 200);
  EXPECT_EQ(BodyOf(preview).rfind("{\"eligible\":true,\"manifest\":{", 0), 0u) << BodyOf(preview);
  EXPECT_EQ(HeaderOf(preview, "etag"), tag);
  std::string plain = Curl({}, "/api/v1/executable/preview/notes.txt");
  EXPECT_EQ(BodyOf(plain), "{\"eligible\":false}\n");
  EXPECT_EQ(HeaderOf(plain, "cache-control"), "no-store");
  EXPECT_EQ(HeaderOf(plain, "server-timing"), "");
  EXPECT_EQ(HeaderOf(plain, "etag"), "");
  EXPECT_EQ(Get("/api/v1/executable/preview-eligible/g.tprev").body,
            "{\"eligible\":true,\"provider\":{\"id\":\"test-preview\",\"title\":\"test-preview\"}}\n");
  EXPECT_EQ(Get("/api/v1/executable/preview-eligible/notes.txt").body, "{\"eligible\":false}\n");
  Reply caps = Get("/api/v1/executable/capabilities");
  EXPECT_EQ(caps.status, 200);
  EXPECT_NE(caps.body.find("\"executionEnabled\":true"), std::string::npos) << caps.body;

  // The artifact and its headers; revisions from the query and from If-Match.
  const std::string artifact = "/api/v1/executable/artifact/g.tprev?entry=test:entry:0&representation=raw";
  std::string got = Curl({}, artifact + "&sourceRevision=" + sha_);
  ASSERT_EQ(StatusOf(got), 200) << got;
  EXPECT_EQ(HeaderOf(got, "content-disposition"), "attachment; filename=_CON.txt");
  EXPECT_EQ(HeaderOf(got, "etag"), "\"" + sha_ + "\"");
  EXPECT_EQ(HeaderOf(got, "x-zar-source-revision"), "\"" + sha_ + "\"");
  EXPECT_EQ(HeaderOf(got, "content-length"), "26");
  EXPECT_EQ(HeaderOf(got, "cache-control"), "private, no-cache");
  EXPECT_EQ(BodyOf(got), "ZAR-TEST-PREVIEW-ARTIFACT\n");
  EXPECT_EQ(StatusOf(Curl({"-H", "If-Match: W/\"" + sha_ + "\""}, artifact)), 200);
  std::string star = Curl({"-H", "If-Match: *"}, artifact);
  EXPECT_EQ(StatusOf(star), 400);
  EXPECT_EQ(BodyOf(star), "source revision required\n");
  EXPECT_EQ(BodyOf(Curl({}, "/api/v1/executable/artifact/g.tprev?entry=test:entry:0")),
            "entry and representation required\n");
  std::string stale = Curl({}, artifact + "&sourceRevision=" + std::string(64, '0'));
  EXPECT_EQ(StatusOf(stale), 409) << stale;
  EXPECT_EQ(HeaderOf(stale, "content-type"), "application/problem+json; charset=utf-8");
  EXPECT_NE(BodyOf(stale).find("\"code\":\"stale-source\""), std::string::npos);
  std::string missing = Curl({}, "/api/v1/executable/artifact/gone.tprev?entry=e&representation=raw&sourceRevision=x");
  EXPECT_EQ(StatusOf(missing), 404);
  EXPECT_EQ(HeaderOf(missing, "content-type"), "text/plain; charset=utf-8");
  std::string reserved =
      Curl({}, "/api/v1/executable/artifact/.zevarizov/x.tprev?entry=e&representation=raw&sourceRevision=x");
  EXPECT_EQ(StatusOf(reserved), 400) << reserved;

  // Extraction: beside the file, refused without a destination, a taken destination.
  Reply beside = Post("/api/v1/executable/extract/g.tprev",
                      R"({"entry":"test:entry:0","representation":"raw","uniqueBeside":true,"sourceRevision":")" +
                          sha_ + "\"}");
  EXPECT_EQ(beside.status, 200) << beside.body;
  EXPECT_EQ(beside.body, "{\"path\":\"@home/g_files/_CON.txt\"}\n");
  Reply root = Post("/api/v1/executable/extract/g.tprev",
                    R"({"entry":"test:entry:0","representation":"raw","dest":"/","sourceRevision":")" + sha_ + "\"}");
  EXPECT_EQ(root.status, 400);
  EXPECT_EQ(root.body, "entry, representation, and dest required\n");
  const std::string to = R"({"entry":"test:entry:0","representation":"raw","dest":"out/x.bin","sourceRevision":")" +
                         sha_ + "\"}";
  EXPECT_EQ(Post("/api/v1/executable/extract/g.tprev", to).status, 200);
  Reply taken = Post("/api/v1/executable/extract/g.tprev", to);
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.Header("content-type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(taken.body,
            "{\"type\":\"urn:zar:executable-preview:overwrite\",\"title\":\"Destination exists\","
            "\"detail\":\"destination already exists: @home/out/x.bin\",\"code\":\"overwrite\"}\n");

  // The server poster answers with the preparation's problem.
  Reply poster = Post("/api/v1/executable/poster/g.tprev",
                      R"({"profileId":"test-launch","sourceRevision":")" + sha_ +
                          R"(","artifactsRevision":"opaque:test-launch"})");
  EXPECT_EQ(poster.status, 422) << poster.body;
  EXPECT_NE(poster.body.find("\"code\":\"parse\""), std::string::npos);
  // A checkpoint that does not decode is refused, and the refusal is logged as a write.
  Reply store = Post("/api/v1/executable/checkpoint",
                     R"({"dest":"saves/g.ckpt","bytes":"AAAA","profileId":"test-launch","sourceRevision":")" + sha_ +
                         R"(","artifactsRevision":"opaque:test-launch"})");
  EXPECT_GE(store.status, 400) << store.body;
  EXPECT_NE(LogLine("path=/api/v1/executable/checkpoint").find("write"), std::string::npos);
}

TEST_F(ExecutableServed, ALaunchSessionWithCurl) {
  Serve();
  std::string made = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", CreateBody()},
                          "/api/v1/executable/sessions");
  ASSERT_EQ(StatusOf(made), 200) << made;
  EXPECT_EQ(HeaderOf(made, "server-timing").rfind("session-create;dur=", 0), 0u);
  const std::string body = BodyOf(made);
  const std::string id = Member(body, "id"), claim = Member(body, "bundleClaim");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(claim.size(), 43u);
  EXPECT_EQ(Member(body, "posterClaim").size(), 43u);
  EXPECT_EQ(Member(body, "sourceClaim"), claim);
  const std::string base = "/api/v1/executable/sessions/" + id;

  std::string head = Curl({"-I"}, base + "/source/dir%5Cgame.bin?claim=" + claim);
  EXPECT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(HeaderOf(head, "content-length"), std::to_string(kProgram.size()));
  EXPECT_EQ(HeaderOf(head, "content-disposition"), "inline; filename=\"dir\\game.bin\"");
  EXPECT_EQ(BodyOf(Curl({}, base + "/source/a%22b?claim=" + claim)), "bad source name\n");
  // Only GET and HEAD reach the source route; a POST is the catch-all's.
  EXPECT_EQ(BodyOf(Curl({"-X", "POST", "--data-binary", ""}, base + "/source?claim=" + claim)), "404 page not found\n");

  // The bundle once, saved for the reader; then both routes see the spent claim.
  std::string bundleArgs = "{\"claim\":\"" + claim + "\"}";
  int code = -1;
  Tool({"/usr/bin/curl", "-sS", "--max-time", "60", "-D", (dir_ / "bundle.head"), "-o",
        (dir_ / "bundle.bin"), "-X", "POST", "--data-binary", bundleArgs,
        "http://127.0.0.1:" + std::to_string(port_) + base + "/bundle"},
       &code);
  ASSERT_EQ(code, 0);
  const std::string bhead = zar::testing::ReadFile(dir_ / "bundle.head");
  EXPECT_EQ(StatusOf(bhead), 200) << bhead;
  EXPECT_EQ(HeaderOf(bhead, "content-type"), "application/vnd.zar.executable-launch-bundle.v1");
  EXPECT_EQ(HeaderOf(bhead, "cache-control"), "no-store");
  const std::string bundle = zar::testing::ReadFile(dir_ / "bundle.bin");
  EXPECT_TRUE(bundle.ends_with("ZAR-TEST-PREVIEW-ROM\n"));
  std::string read = Tool({"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/executable/bundle_reader.py",
                           (dir_ / "bundle.bin"), (dir_ / "g.tprev")},
                          &code);
  EXPECT_EQ(code, 0) << read << ToolErr();
  EXPECT_NE(read.find("\"roles\":[{\"role\":\"test-sentinel\""), std::string::npos) << read;

  std::string second = Curl({"-X", "POST", "--data-binary", bundleArgs}, base + "/bundle");
  EXPECT_EQ(StatusOf(second), 409);
  EXPECT_EQ(BodyOf(second), "executable bundle claim already used\n");
  EXPECT_EQ(BodyOf(Curl({}, base + "/source?claim=" + claim)), "source already fetched; Start again for a new session\n");
  std::string gone = Curl({"-X", "DELETE"}, base);
  EXPECT_EQ(StatusOf(gone), 204) << gone;
  std::string again = Curl({"-X", "DELETE"}, base);
  EXPECT_EQ(StatusOf(again), 404);
  EXPECT_EQ(BodyOf(again), "executable session not found\n");
}

TEST_F(ExecutableServed, GuardChainsWithSignIn) {
  AddUsers();
  Serve();
  const std::string editor = Login("editor"), player = Login("player"), admin = Login("admin");
  const Headers as_editor = {{"Cookie", editor}};
  // Without execute: every running route is refused, reading and extracting are not.
  struct Run {
    std::string method, target, body;
  };
  const std::vector<Run> runs = {
      {"POST", "/api/v1/executable/sessions", CreateBody()},
      {"POST", "/api/v1/executable/sessions/x/bundle", "{\"claim\":\"c\"}"},
      {"GET", "/api/v1/executable/sessions/x/source?claim=c", ""},
      {"GET", "/api/v1/executable/sessions/x/source/n?claim=c", ""},
      {"POST", "/api/v1/executable/sessions/x/poster", "{}"},
      {"DELETE", "/api/v1/executable/sessions/x", ""},
      {"POST", "/api/v1/executable/poster/g.tprev", "{}"},
      {"GET", "/api/v1/executable/checkpoint/saves/g.ckpt", ""},
      {"POST", "/api/v1/executable/checkpoint", "{}"},
  };
  for (const Run& run : runs) {
    Reply r = Http(port_, run.method, run.target, as_editor, run.body);
    EXPECT_EQ(r.status, 403) << run.target;
    EXPECT_EQ(r.body, "forbidden: missing capability execute\n") << run.target;
    EXPECT_EQ(Http(port_, run.method, run.target, {}, run.body).status, 401) << run.target;
  }
  EXPECT_EQ(Get("/api/v1/executable/inspect/g.tprev", as_editor).status, 200);
  EXPECT_EQ(Get("/api/v1/executable/artifact/g.tprev?entry=test:entry:0&representation=raw&sourceRevision=" + sha_,
                as_editor)
                .status,
            200);
  Reply extracted = Http(port_, "POST", "/api/v1/executable/extract/g.tprev", as_editor,
                         R"({"entry":"test:entry:0","representation":"raw","uniqueBeside":true,"sourceRevision":")" +
                             sha_ + "\"}");
  EXPECT_EQ(extracted.status, 200) << extracted.body;
  // The player may run but not store a checkpoint (no write).
  Reply made = Http(port_, "POST", "/api/v1/executable/sessions", {{"Cookie", player}}, CreateBody());
  EXPECT_EQ(made.status, 200) << made.body;
  // Sessions belong to their user: the administrator does not see the player's.
  const std::string id = Member(made.body, "id");
  Reply other = Http(port_, "POST", "/api/v1/executable/sessions/" + id + "/bundle", {{"Cookie", admin}},
                     "{\"claim\":\"" + Member(made.body, "bundleClaim") + "\"}");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "executable session not found\n");
  Reply stored = Http(port_, "POST", "/api/v1/executable/checkpoint", {{"Cookie", player}}, "{}");
  EXPECT_EQ(stored.status, 403);
  EXPECT_EQ(stored.body, "forbidden: missing capability write\n");
}

TEST_F(ExecutableServed, ReadOnlyServers) {
  // Sign-in off: every caller holds execute, also on a read-only server; the checkpoint
  // store is still a write.
  ServeReadOnly();
  EXPECT_EQ(Post("/api/v1/executable/sessions", CreateBody()).status, 200);
  Reply open = Post("/api/v1/executable/checkpoint", "{}");
  EXPECT_EQ(open.status, 403);
  EXPECT_EQ(open.body, "server is read-only\n");
  ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
  port_ = 0;

  // Sign-in on: even the administrator is refused the store.
  AddUsers();
  ServeReadOnly();
  Reply refused = Http(port_, "POST", "/api/v1/executable/checkpoint", {{"Cookie", Login("admin")}},
                       R"({"dest":"saves/g.ckpt","bytes":"AAAA"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "server is read-only\n");
  EXPECT_EQ(Http(port_, "POST", "/api/v1/executable/sessions", {{"Cookie", Login("player")}}, CreateBody()).status,
            200);
}

}  // namespace
}  // namespace zar::e2e
