// The WOPI host against a real engine behind the real route table on 127.0.0.1, with
// a small fake editor on 127.0.0.1 that publishes its discovery document (also as a
// redirect, slowly, or too large) while the test calls the file endpoints as that
// editor would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/ports.h"
#include "../net/testclient.h"
#include "../support/tempdir.h"
#include "app/binary/binary_transactions.h"
#include "app/engine.h"
#include "applog/log.h"
#include "base/hash.h"
#include "base/json.h"
#include "config/config.h"
#include "net/server.h"
#include "server/api/wopi/discovery.h"
#include "server/api/wopi/handlers.h"
#include "server/api/wopi/store.h"
#include "server/api/family.h"
#include "server/engine_adapter.h"
#include "server/events_stream.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server {
namespace {

using namespace std::chrono_literals;
using net::testing::Reply;

enum class Discovery { kGood, kRedirect, kSlow, kTooLarge, kTooLargeChunked, kExactlyLimit, kUnsafeOnly };

struct LaunchOut {
  std::string FileId, WopiSrc, EditorUrl, AccessToken, ExpiresAt, EditorOrigin;
  int64_t AccessTokenTtl = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    using L = LaunchOut;
    return json::Fields(Field("fileId", &L::FileId), Field("wopiSrc", &L::WopiSrc),
                        Field("editorUrl", &L::EditorUrl), Field("accessToken", &L::AccessToken),
                        Field("accessTokenTtl", &L::AccessTokenTtl), Field("expiresAt", &L::ExpiresAt),
                        Field("editorOrigin", &L::EditorOrigin));
  }
};

struct RelativeOut {
  std::string Name, Url;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("Name", &RelativeOut::Name), json::Field("Url", &RelativeOut::Url));
  }
};

class WopiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("TMPDIR", tmp_.Path().c_str(), 1), 0);
    editor_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serveEditor(w, r); });
    ASSERT_TRUE(editor_->Listen("127.0.0.1:0"));
    editor_origin_ = "http://" + editor_->Addr();
    editor_thread_ = std::jthread([this] { (void)editor_->Serve(); });
    port_ = e2e::FreePort();
    zar::testing::WriteFile(dir_ / ".zevarizov/config.toml",
                       "[server]\nport = " + std::to_string(port_) +
                           "\n\n[editing.services.office]\nenabled = true\npublicOrigin = \"" + editor_origin_ +
                           "\"\n");
    zar::testing::WriteFile(dir_ / "docs/Report.docx", "v1");
    zar::testing::WriteFile(dir_ / "docs/Notes.DOCX", "notes");
    zar::testing::WriteFile(dir_ / "docs/README", "plain");
  }

  void TearDown() override {
    stopping_ = true;
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
    http_.reset();
    editor_->Close();
    if (editor_thread_.joinable()) editor_thread_.join();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    ::unsetenv("TMPDIR");
  }

  // Opens the engine and serves the whole route table on the configured port, bound
  // to a run whose WOPI sessions the test holds too. The WOPI rows carry only protect;
  // the guards of other families are not reached here and refuse.
  void serve(bool auth = false, bool read_only = false) {
    auto opened = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(opened) << opened.error().Message();
    engine_ = *opened;
    adapter_ = std::make_shared<EngineAdapter>(engine_);
    server_ = std::make_unique<Server>(Server::Options{.Engine = adapter_, .Auth = auth, .Key = auth ? kKey : "", .ReadOnly = read_only});
    events_ = std::make_unique<EventStreams>(server_.get(), adapter_.get());
    api::Targets run{*server_, *events_};
    sessions_ = run.state->Of<api::wopi::wopiSessionStore>();
    Server* s = server_.get();
    GuardChain chain = [s](const Route& route, net::Handler h) {
      return WrapGuards(route, std::move(h), [s](const Guard& g, net::Handler next) -> net::Handler {
        switch (g.Kind) {
          case GuardKind::kRequireFeature:
            return s->requireFeature(std::string(g.Arg), std::move(next));
          case GuardKind::kProtect:
            return s->protect(std::string(g.Arg), std::move(next));
          case GuardKind::kMutate:
            return s->mutate(std::move(next));
          default:
            return NotImplemented();
        }
      });
    };
    OuterOptions outer;
    outer.RequestLimit = [s](const net::Request& r) { return s->requestBodyLimit(r); };
    outer.PluginProblem = [](net::ResponseWriter& w, std::string_view, std::string_view) { w.WriteHeader(413); };
    outer.ExtensionError = [](net::ResponseWriter& w, int status, std::string_view) { w.WriteHeader(status); };
    auto routes = BuildRoutes(chain, [run](std::string_view id) { return api::Bound(run, id); }, std::move(outer));
    ASSERT_TRUE(routes) << routes.error().Message();
    http_ = std::make_unique<net::Server>(server_->chain(std::move(*routes)));
    ASSERT_TRUE(http_->Listen("127.0.0.1:" + std::to_string(port_)));
    serving_ = std::jthread([this] { (void)http_->Serve(); });
  }

  Reply call(const std::string& method, const std::string& target, const std::string& headers = "",
             const std::string& body = "") {
    net::testing::Client c("127.0.0.1:" + std::to_string(port_));
    std::string extra = headers + "Connection: close\r\n";
    if (method == "POST" || !body.empty()) extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(net::testing::Req(method, target, extra, body));
    auto rep = c.Read(false, 15s);
    EXPECT_TRUE(rep) << method << " " << target;
    return rep ? *rep : Reply{};
  }

  Reply launch(const std::string& path, const std::string& mode, const std::string& headers = "") {
    return call("POST", "/api/v1/wopi/sessions", headers,
                "{\"path\":\"" + path + "\",\"service\":\"office\",\"mode\":\"" + mode + "\"}");
  }
  LaunchOut launched(const std::string& path, const std::string& mode, const std::string& headers = "") {
    Reply r = launch(path, mode, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    LaunchOut out;
    EXPECT_TRUE(json::Decode(r.body, out)) << r.body;
    return out;
  }
  // The file endpoint of a launch, as the editor reaches it: the path of its WOPI source.
  std::string filePath(const LaunchOut& l) { return l.WopiSrc.substr(l.WopiSrc.find("/wopi/files/")); }
  std::string withToken(const LaunchOut& l, const std::string& suffix = "") {
    return filePath(l) + suffix + "?access_token=" + l.AccessToken;
  }

  std::string discoveryDoc() const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<wopi-discovery><net-zone name=\"external-http\">"
           "<app name=\"Word\">"
           "<action name=\"edit\" ext=\"docx\" urlsrc=\"" + editor_origin_ + "/we/edit?ui=x&amp;lang=en&amp;\"/>"
           "<action name=\" View \" ext=\".XLSX  ODS\" urlsrc=\"" + editor_origin_ + "/xl/view?\"/>"
           "<action name=\"edit\" ext=\"txt\" urlsrc=\"http://127.0.0.1:1/other-port\"/>"
           "<action name=\"edit\" ext=\"txt\" urlsrc=\"http://example.com/plain-http\"/>"
           "</app></net-zone></wopi-discovery>\n";
  }

  void serveEditor(net::ResponseWriter& w, net::Request& r) {
    if (r.Path == "/hosting/discovery") ++discovery_hits_;
    if (r.Path != "/hosting/discovery" && r.Path != "/hosting/discovery-moved") return net::NotFound(w, r);
    std::string doc = discoveryDoc();
    switch (mode_.load()) {
      case Discovery::kGood:
        break;
      case Discovery::kRedirect:
        if (r.Path == "/hosting/discovery") return net::Redirect(w, r, "/hosting/discovery-moved", 302);
        break;
      case Discovery::kSlow:
        for (int i = 0; i < 400 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
        break;
      case Discovery::kTooLarge:
        doc.insert(doc.find("<net-zone"), std::string(1048577 - doc.size(), ' '));
        break;
      case Discovery::kExactlyLimit:
        doc.insert(doc.find("<net-zone"), std::string(1048576 - doc.size(), ' '));
        break;
      case Discovery::kTooLargeChunked: {
        // Sent in flushed pieces: no length is declared, only the bytes tell.
        w.Headers().Set("Content-Type", "text/xml");
        std::string piece(65536, ' ');
        (void)w.Write(doc.substr(0, doc.find("<net-zone")));
        for (int i = 0; i < 17; ++i) {
          (void)w.Write(piece);
          (void)w.Flush();
        }
        (void)w.Write(doc.substr(doc.find("<net-zone")));
        return;
      }
      case Discovery::kUnsafeOnly:
        doc = "<d><net-zone><app><action name=\"edit\" ext=\"docx\" urlsrc=\"http://127.0.0.1:1/x\"/>"
              "<action name=\"edit\" ext=\"docx\" urlsrc=\"" + editor_origin_ + "/x#frag\"/>"
              "<action name=\"edit\" ext=\"docx\" urlsrc=\"http://u:p@" + editor_->Addr() + "/x\"/>"
              "</app></net-zone></d>";
        break;
    }
    w.Headers().Set("Content-Type", "text/xml");
    (void)w.Write(doc);
  }

  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  zar::testing::TempDir dir_{"zar-wopi-"};
  zar::testing::TempDir tmp_{"zar-wopi-tmp-"};
  std::unique_ptr<net::Server> editor_;
  std::string editor_origin_;
  std::jthread editor_thread_;
  std::atomic<Discovery> mode_{Discovery::kGood};
  std::atomic<int> discovery_hits_{0};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::shared_ptr<app::Engine> engine_;
  std::shared_ptr<EngineAdapter> adapter_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<EventStreams> events_;
  std::shared_ptr<api::wopi::wopiSessionStore> sessions_;  // the run's, shared with its WOPI routes
  std::unique_ptr<net::Server> http_;
  std::jthread serving_;
};

TEST_F(WopiHost, EditorOpensLocksSavesAndSavesBeside) {
  serve();
  LaunchOut l = launched("docs/Report.docx", "edit");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(l.WopiSrc, origin + "/wopi/files/" + l.FileId);
  EXPECT_EQ(l.EditorUrl, editor_origin_ + "/we/edit?WOPISrc=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) +
                             "%2Fwopi%2Ffiles%2F" + l.FileId + "&lang=en&ui=x");
  EXPECT_EQ(l.EditorUrl.find(l.AccessToken), std::string::npos);
  EXPECT_EQ(l.AccessToken.size(), 64u);
  EXPECT_EQ(l.EditorOrigin, editor_origin_);
  EXPECT_GT(l.AccessTokenTtl, 0);

  const std::string v1 = base::ContentVersion("v1");
  Reply info = call("GET", withToken(l));
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.body, "{\"BaseFileName\":\"Report.docx\",\"OwnerId\":\"local\",\"Size\":2,\"UserId\":\"local\","
                       "\"UserFriendlyName\":\"\",\"Version\":\"" + v1 + "\",\"UserCanWrite\":true,"
                       "\"SupportsLocks\":true,\"SupportsUpdate\":true,\"UserCanNotWriteRelative\":false,"
                       "\"PostMessageOrigin\":\"" + origin + "\"}\n");
  Reply got = call("GET", filePath(l) + "/contents", "Authorization: Bearer " + l.AccessToken + "\r\n");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "v1");
  EXPECT_EQ(got.Header("x-wopi-itemversion"), v1);

  auto op = [&](const std::string& override_, const std::string& extra = "", const std::string& body = "") {
    return call("POST", withToken(l), "X-WOPI-Override: " + override_ + "\r\n" + extra, body);
  };
  // A lock id may hold spaces; the operation name any letter case.
  Reply lock = op("lock", "X-WOPI-Lock: lock A\r\n");
  EXPECT_EQ(lock.status, 200);
  EXPECT_EQ(lock.Header("x-wopi-lock"), "lock A");
  EXPECT_EQ(op("LOCK", "X-WOPI-Lock: lock A\r\n").status, 200);
  Reply other = op("LOCK", "X-WOPI-Lock: B\r\n");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.Header("x-wopi-lock"), "lock A");
  EXPECT_EQ(other.body, "");
  EXPECT_EQ(op("GET_LOCK").Header("x-wopi-lock"), "lock A");
  EXPECT_EQ(op("PUT").status, 409);  // no lock id: the conflict comes first
  Reply unknown = op("PUT", "X-WOPI-Lock: lock A\r\n");
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(unknown.body, "unsupported WOPI operation\n");

  Reply no_override = call("POST", withToken(l, "/contents"), "X-WOPI-Lock: lock A\r\n", "v2");
  EXPECT_EQ(no_override.status, 400);
  EXPECT_EQ(no_override.body, "X-WOPI-Override must be PUT\n");
  Reply wrong = call("POST", withToken(l, "/contents"), "X-WOPI-Override: PUT\r\nX-WOPI-Lock: B\r\n", "v2");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.Header("x-wopi-lock"), "lock A");
  Reply put = call("POST", withToken(l, "/contents"), "X-WOPI-Override: PUT\r\nX-WOPI-Lock: lock A\r\n", "v2");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("x-wopi-itemversion"), base::ContentVersion("v2"));
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/Report.docx"), "v2");
  // The session follows its own save.
  EXPECT_NE(call("GET", withToken(l)).body.find(base::ContentVersion("v2")), std::string::npos);
  Reply again = call("GET", withToken(l, "/contents"));
  EXPECT_EQ(again.body, "v2");
  EXPECT_EQ(again.Header("x-wopi-itemversion"), base::ContentVersion("v2"));

  // Saving beside: a suggestion that is only an extension takes the stem, then " (1)".
  for (const char* want : {"Report.pdf", "Report (1).pdf"}) {
    Reply rel = op("PUT_RELATIVE", "X-WOPI-SuggestedTarget: .pdf\r\n", "pdf");
    ASSERT_EQ(rel.status, 200) << rel.body;
    RelativeOut out;
    ASSERT_TRUE(json::Decode(rel.body, out));
    EXPECT_EQ(out.Name, want);
    ASSERT_EQ(out.Url.rfind(origin + "/wopi/files/", 0), 0u) << out.Url;
    Reply fresh = call("GET", out.Url.substr(origin.size()));
    EXPECT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.body.find(std::string("\"BaseFileName\":\"") + want + "\""), std::string::npos) << fresh.body;
  }
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/Report (1).pdf"), "pdf");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));  // no upload outlives its request
  Reply exists = op("PUT_RELATIVE", "X-WOPI-RelativeTarget: Report.pdf\r\n");
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(exists.body, "");
  Reply accented = op("PUT_RELATIVE", "X-WOPI-RelativeTarget: Caf+AOk-.pdf\r\n");
  EXPECT_EQ(accented.status, 200);
  EXPECT_NE(accented.body.find("\"Name\":\"Caf\xc3\xa9.pdf\""), std::string::npos) << accented.body;

  Reply relock = op("UNLOCK_AND_RELOCK", "X-WOPI-OldLock: lock A\r\nX-WOPI-Lock: lock B\r\n");
  EXPECT_EQ(relock.status, 200);
  EXPECT_EQ(relock.Header("x-wopi-lock"), "lock B");
  EXPECT_EQ(op("UNLOCK", "X-WOPI-Lock: lock A\r\n").status, 409);
  Reply unlock = op("UNLOCK", "X-WOPI-Lock: lock B\r\n");
  EXPECT_EQ(unlock.status, 200);
  EXPECT_EQ(unlock.headers.count("x-wopi-lock"), 0u);
  Reply none = op("GET_LOCK");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.headers.count("x-wopi-lock"), 1u);
  EXPECT_EQ(none.Header("x-wopi-lock"), "");
}

TEST_F(WopiHost, LockIdsAndRelativeTargetsThatAreRefused) {
  serve();
  LaunchOut l = launched("docs/Report.docx", "edit");
  auto op = [&](const std::string& headers) { return call("POST", withToken(l), headers); };
  for (const std::string& bad : {std::string(1025, 'x'), std::string("a\tb")}) {
    Reply r = op("X-WOPI-Override: LOCK\r\nX-WOPI-Lock: " + bad + "\r\n");
    EXPECT_EQ(r.status, 409) << bad.size();
    EXPECT_EQ(r.Header("x-wopi-lock"), "");
  }
  EXPECT_EQ(op("X-WOPI-Override: LOCK\r\n").status, 409);
  EXPECT_EQ(op("X-WOPI-Override: LOCK\r\nX-WOPI-Lock: " + std::string(1024, 'x') + "\r\n").status, 200);

  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"X-WOPI-RelativeTarget: a.pdf\r\nX-WOPI-SuggestedTarget: b.pdf\r\n", 400,
       "provide exactly one WOPI target header\n"},
      {"", 400, "provide exactly one WOPI target header\n"},
      {"X-WOPI-RelativeTarget: a.pdf\r\nX-WOPI-OverwriteRelativeTarget: TRUE\r\n", 501, ""},
      {"X-WOPI-RelativeTarget: a.pdf\r\nX-WOPI-OverwriteRelativeTarget: yes\r\n", 400, "invalid overwrite flag\n"},
      {"X-WOPI-RelativeTarget: Caf+AOk.pdf\r\n", 400, "invalid WOPI target name\n"},  // run never closed
      {"X-WOPI-RelativeTarget: a+AC8-b.pdf\r\n", 400, "invalid WOPI target name\n"},  // decodes to "a/b.pdf"
      {"X-WOPI-RelativeTarget: ..\\a.pdf\r\n", 400, "invalid WOPI target name\n"},
  };
  for (const Case& c : cases) {
    Reply r = op("X-WOPI-Override: PUT_RELATIVE\r\n" + c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "docs/a.pdf"));
}

TEST_F(WopiHost, UploadsOverTheBinaryLimitAreRefused) {
  zar::testing::WriteFile(dir_ / ".zevarizov/config.toml",
                     "[server]\nport = " + std::to_string(port_) + "\n\n[binaryTransactions]\nmaxBytes = 4\n\n"
                     "[editing.services.office]\nenabled = true\npublicOrigin = \"" + editor_origin_ + "\"\n");
  serve();
  LaunchOut l = launched("docs/Report.docx", "edit");
  ASSERT_EQ(call("POST", withToken(l), "X-WOPI-Override: LOCK\r\nX-WOPI-Lock: L\r\n").status, 200);
  // Sent without a declared length, so only the handlers' own cap can stop them.
  auto chunked = [&](const std::string& target, const std::string& headers) {
    net::testing::Client c("127.0.0.1:" + std::to_string(port_));
    c.Send(net::testing::Req("POST", target,
                             headers + "Transfer-Encoding: chunked\r\nConnection: close\r\n",
                             "5\r\n12345\r\n0\r\n\r\n"));
    auto rep = c.Read(false, 15s);
    return rep ? *rep : Reply{};
  };
  Reply put = chunked(withToken(l, "/contents"), "X-WOPI-Override: PUT\r\nX-WOPI-Lock: L\r\n");
  EXPECT_EQ(put.status, 413);
  EXPECT_EQ(put.body, "WOPI file exceeds the configured limit\n");
  Reply suggested = chunked(withToken(l), "X-WOPI-Override: PUT_RELATIVE\r\nX-WOPI-SuggestedTarget: .pdf\r\n");
  EXPECT_EQ(suggested.status, 413);
  EXPECT_EQ(suggested.body, "WOPI file exceeds the configured limit\n");
  Reply relative = chunked(withToken(l), "X-WOPI-Override: PUT_RELATIVE\r\nX-WOPI-RelativeTarget: a.pdf\r\n");
  EXPECT_EQ(relative.status, 413);
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/Report.docx"), "v1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "docs/Report.pdf"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "docs/a.pdf"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
  // Within the limit the same save succeeds.
  EXPECT_EQ(call("POST", withToken(l, "/contents"), "X-WOPI-Override: PUT\r\nX-WOPI-Lock: L\r\n", "1234").status,
            200);
}

TEST_F(WopiHost, LaunchRefusalsAndDiscoveryCache) {
  serve();
  struct Case {
    std::string path, mode;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"docs/Report.docx", "Edit", 400, "invalid WOPI launch request\n"},
      {"", "edit", 400, "invalid WOPI launch request\n"},
      {"docs/README", "edit", 501, "configured editor does not support this file and mode\n"},
  };
  for (const Case& c : cases) {
    Reply r = launch(c.path, c.mode);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.mode;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.mode;
  }
  EXPECT_EQ(discovery_hits_, 0);  // no extension: nothing fetched
  Reply unknown = call("POST", "/api/v1/wopi/sessions", "", "{\"path\":\"a.docx\",\"service\":\"calc\",\"mode\":\"view\"}");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.body, "editing service is unavailable\n");

  // Only unsafe actions for "txt"; a missing file is looked for only after discovery.
  EXPECT_EQ(launch("docs/a.txt", "edit").status, 501);
  Reply missing = launch("docs/none.docx", "edit");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "file not found\n");
  // The only "docx" action is "edit": a view launch of an upper-case extension opens
  // with it and still cannot write.
  LaunchOut view = launched("docs/Notes.DOCX", "view");
  EXPECT_EQ(view.EditorUrl.rfind(editor_origin_ + "/we/edit?WOPISrc=", 0), 0u) << view.EditorUrl;
  Reply info = call("GET", withToken(view));
  EXPECT_NE(info.body.find("\"UserCanWrite\":false"), std::string::npos) << info.body;
  EXPECT_NE(info.body.find("\"UserCanNotWriteRelative\":true"), std::string::npos) << info.body;
  EXPECT_EQ(discovery_hits_, 1);

  // "view" action read from a mixed-case, dotted, double-spaced "ext" list.
  zar::testing::WriteFile(dir_ / "docs/Sheet.ods", "cells");
  LaunchOut sheet = launched("docs/Sheet.ods", "view");
  EXPECT_EQ(sheet.EditorUrl.rfind(editor_origin_ + "/xl/view?WOPISrc=", 0), 0u) << sheet.EditorUrl;
  EXPECT_EQ(discovery_hits_, 1);

  // After 15 minutes the document is fetched again.
  base::Time later = base::Time::Now().Add(16min);
  sessions_->setClockForTest([later] { return later; });
  EXPECT_EQ(launch("docs/Report.docx", "view").status, 200);
  EXPECT_EQ(discovery_hits_, 2);
}

TEST_F(WopiHost, DiscoveryThatRedirectsStallsOrRunsLongIsUnavailable) {
  serve();
  struct Case {
    Discovery mode;
    int status;
  };
  // The one good answer comes last: it is cached.
  const Case cases[] = {
      {Discovery::kRedirect, 503}, {Discovery::kSlow, 503},        {Discovery::kTooLarge, 503},
      {Discovery::kTooLargeChunked, 503}, {Discovery::kUnsafeOnly, 503}, {Discovery::kExactlyLimit, 200},
  };
  for (const Case& c : cases) {
    mode_ = c.mode;
    Reply r = launch("docs/Report.docx", "edit");
    EXPECT_EQ(r.status, c.status) << static_cast<int>(c.mode) << " " << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.body, "configured editor discovery is unavailable\n");
    }
  }
}

TEST_F(WopiHost, AccessTokenPresentation) {
  serve();
  LaunchOut l = launched("docs/Report.docx", "view");
  const std::string t = l.AccessToken;
  const std::string other = std::string(64, 'a');
  struct Case {
    std::string query, header;
    int status;
  };
  const std::vector<Case> cases = {
      {"?access_token=" + t, "", 200},
      {"", "Authorization: Bearer " + t + "\r\n", 200},
      {"", "Authorization: bEARER   " + t + "  \r\n", 200},
      {"?access_token=" + t, "Authorization: Bearer " + t + "\r\n", 200},
      {"?access_token=" + t, "Authorization: Bearer " + other + "\r\n", 401},
      {"?access_token=" + t, "Authorization: Basic " + t + "\r\n", 401},
      {"?access_token=" + t + "&access_token=" + t, "", 401},
      {"?access_token=" + other, "", 401},
      {"?access_token=", "", 401},
      {"", "", 401},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", filePath(l) + c.query, c.header);
    EXPECT_EQ(r.status, c.status) << c.query << " | " << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "invalid WOPI access token\n");
    }
  }
  // Another file id with a good token is refused the same way.
  EXPECT_EQ(call("GET", "/wopi/files/" + std::string(32, '0') + "?access_token=" + t).status, 401);
}

TEST_F(WopiHost, ViewSessionsCannotWriteAndNoLogLineHoldsTheToken) {
  auto log = applog::Open(dir_ / ".zevarizov");
  ASSERT_TRUE(log) << log.error().Message();
  serve();
  engine_->SetLog(*log);
  LaunchOut l = launched("docs/Report.docx", "view");
  const std::string bearer = "Authorization: Bearer " + l.AccessToken + "\r\n";

  Reply get_lock = call("POST", withToken(l), "X-WOPI-Override: GET_LOCK\r\n");
  EXPECT_EQ(get_lock.status, 403);
  EXPECT_EQ(get_lock.body, "WOPI operation is not permitted\n");
  // A save without the Write scope is forbidden, not a failed operation.
  Reply put = call("POST", filePath(l) + "/contents", bearer + "X-WOPI-Override: PUT\r\nX-WOPI-Lock: L\r\n", "x");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, "WOPI operation is not permitted\n");
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/Report.docx"), "v1");

  // Both transfer slots taken: the file endpoints fail with 500, which the server logs.
  auto a = engine_->Binary().OpenBinary(base::Context::Background(), "docs/README", 0);
  auto b = engine_->Binary().OpenBinary(base::Context::Background(), "docs/README", 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(call("GET", withToken(l)).status, 500);
  EXPECT_EQ(call("GET", filePath(l) + "/contents", bearer).status, 500);
  (void)a->Reader->Close();
  (void)b->Reader->Close();
  EXPECT_EQ(call("GET", withToken(l, "/contents")).status, 200);

  engine_->SetLog(nullptr);
  ASSERT_TRUE(applog::Close(log->get()));
  std::string text = zar::testing::ReadFile(dir_ / ".zevarizov/log/zar.log");
  EXPECT_NE(text.find("status=500"), std::string::npos) << text;
  EXPECT_EQ(text.find(l.AccessToken), std::string::npos) << text;
}

TEST_F(WopiHost, AccountRightsAreReadAtEveryRequest) {
  users::File accounts;
  accounts.Users.push_back(users::User{.Name = "ann", .Hash = "hash-1", .Role = "editor", .Allow = {"read", "write"}});
  ASSERT_TRUE(users::Save(dir_.Path(), accounts));
  serve(/*auth=*/true);
  const users::User& ann = accounts.Users[0];
  auto cookie = signSession(kKey, 1, "ann", base::Time::Now().Unix() + 3600, ann.Fingerprint());
  ASSERT_TRUE(cookie);
  LaunchOut l = launched("docs/Report.docx", "edit", "Cookie: zar_session=" + *cookie + "\r\n");
  Reply info = call("GET", withToken(l));
  EXPECT_NE(info.body.find("\"OwnerId\":\"ann\""), std::string::npos) << info.body;
  EXPECT_NE(info.body.find("\"UserFriendlyName\":\"ann\""), std::string::npos) << info.body;
  EXPECT_NE(info.body.find("\"UserCanWrite\":true"), std::string::npos) << info.body;

  auto rights = [&](std::vector<std::string> allow, std::string hash, std::vector<std::string> deny = {}) {
    users::File f;
    f.Users.push_back(users::User{
        .Name = "ann", .Hash = hash, .Role = "editor", .Allow = std::move(allow), .Deny = std::move(deny)});
    ASSERT_TRUE(users::Save(dir_.Path(), f));
  };
  rights({"read"}, "hash-1");  // write taken away since the launch
  info = call("GET", withToken(l));
  EXPECT_NE(info.body.find("\"UserCanWrite\":false,\"SupportsLocks\":false,\"SupportsUpdate\":false,"
                           "\"UserCanNotWriteRelative\":true"),
            std::string::npos)
      << info.body;
  Reply put = call("POST", withToken(l, "/contents"), "X-WOPI-Override: PUT\r\nX-WOPI-Lock: L\r\n", "x");
  EXPECT_EQ(put.status, 403);

  rights({"write"}, "hash-1", {"read"});  // read taken away: the download is forbidden
  Reply get = call("GET", withToken(l, "/contents"));
  EXPECT_EQ(get.status, 403);
  EXPECT_EQ(get.body, "WOPI operation is not permitted\n");

  rights({"read", "write"}, "hash-2");  // a new password ends the session
  EXPECT_EQ(call("GET", withToken(l)).status, 401);
}

TEST_F(WopiHost, ReadOnlyServerOpensOnlyForViewing) {
  zar::testing::WriteFile(dir_ / ".zevarizov/config.toml",
                     "[server]\nport = " + std::to_string(port_) + "\nreadOnly = true\n\n[editing.services.office]\n"
                     "enabled = true\npublicOrigin = \"" + editor_origin_ + "\"\n");
  serve(/*auth=*/false, /*read_only=*/true);

  Reply edit = launch("docs/Report.docx", "edit");
  EXPECT_EQ(edit.status, 403);
  EXPECT_EQ(edit.body, "current user cannot open this file in the requested mode\n");
  EXPECT_EQ(launch("docs/Report.docx", "view").status, 200);
}

TEST(WopiRules, PublicOriginsAndActionOrigins) {
  struct Origin {
    std::string host, public_origin;
    int64_t port;
    std::string want;
  };
  const std::vector<Origin> origins = {
      {"0.0.0.0", "", 8080, "http://127.0.0.1:8080"},
      {"::", "", 0, "http://127.0.0.1:7310"},
      {"192.168.1.5", "", 9000, "http://192.168.1.5:9000"},
      {"0.0.0.0", "https://files.example.org/", 8080, "https://files.example.org"},
  };
  for (const Origin& o : origins) {
    config::Config cfg;
    cfg.Server.Host = o.host;
    cfg.Server.PublicOrigin = o.public_origin;
    cfg.Server.Port = o.port;
    EXPECT_EQ(api::wopi::wopiPublicOrigin(cfg), o.want) << o.host << " " << o.public_origin;
  }

  struct Action {
    std::string url, public_origin;
    bool same;
  };
  const std::vector<Action> actions = {
      {"https://Office.Example:8443/we", "https://office.example:8443", true},
      {"https://office.example/we", "https://office.example:8443", false},  // another port
      {"https://other.example:8443/we", "https://office.example:8443", false},
      {"http://office.example/we", "http://office.example", false},  // plain http beyond loopback
      {"http://[::1]:9980/we", "http://[::1]:9980", true},
      {"http://localhost:9980/we", "http://localhost:9980", true},
      {"ftp://office.example/we", "ftp://office.example", false},
  };
  for (const Action& a : actions) {
    auto u = net::ParseURL(a.url);
    ASSERT_TRUE(u) << a.url;
    EXPECT_EQ(api::wopi::sameWOPIOrigin(*u, a.public_origin), a.same) << a.url;
  }

  // Extensions: the dot and letter case dropped, words split at any run of white space.
  auto found = api::wopi::collectDiscoveryActions(
      "<x><net-zone><app><action name=\"EDIT\" ext=\".DocX  ODT\" urlsrc=\"https://e.example/w?a=1\"/>"
      "</app></net-zone></x>",
      "https://e.example");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(found->at("docx").at("edit"), "https://e.example/w?a=1");
  EXPECT_EQ(found->at("odt").at("edit"), "https://e.example/w?a=1");
  auto broken = api::wopi::collectDiscoveryActions("<x><net-zone>", "https://e.example");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("invalid editor discovery XML: ", 0), 0u) << broken.error().Message();

  EXPECT_EQ(api::wopi::wopiEditorURL("https://e.example/w?ui=en+US&lang=de&WOPISrc=old", "http://h:1/wopi/files/a b"),
            "https://e.example/w?WOPISrc=http%3A%2F%2Fh%3A1%2Fwopi%2Ffiles%2Fa+b&lang=de&ui=en+US");
}

}  // namespace
}  // namespace zar::server
