// The file-operation and binary transfer routes against a real engine: background
// jobs held at their boundaries, files leased by an external editor, the declared
// size of uploads, and the upload progress store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../support/tempdir.h"
#include "app/binary/binary_transactions.h"
#include "app/core/editing_state.h"
#include "app/editing/project_editing.h"
#include "app/engine.h"
#include "app/fileops/file_operations.h"
#include "base/context.h"
#include "base/hash.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/project/binary.h"
#include "server/api/project/binary_progress.h"
#include "server/api/project/conventions.h"
#include "server/api/project/fileops.h"
#include "server/engine_adapter.h"
#include "server/server.h"
#include "server/session.h"

namespace zar::server {
namespace {

using namespace api::project;
using Handler = void (*)(Server&, app::Engine&, net::ResponseWriter&, net::Request&);

// A project with one open engine and its server, for calling handlers directly.
class FileAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    zar::testing::WriteFile(dir_ / ".zevarizov/config.toml",
                            "[editing.services.office]\nenabled = true\npublicOrigin = \"https://office.example\"\n");
    zar::testing::WriteFile(dir_ / "docs/report.docx", "old");
    zar::testing::WriteFile(dir_ / "a.txt", "aaa");
    auto engine = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
    server_ = std::make_unique<Server>(Server::Options{.Engine = std::make_shared<EngineAdapter>(engine_)});
  }
  void TearDown() override {
    if (engine_) {
      engine_->FileOps().boundaryHook = nullptr;
      EXPECT_TRUE(engine_->Close());
    }
  }

  // h is a handler of the API, or one of the binary room that also takes the run's
  // progress store (this fixture's).
  template <class Fn>
  net::Recorder Call(Fn h, std::string method, std::string target, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> values = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Recorder w;
    net::Request r = testing::Req(method, target, std::move(body));
    for (auto& [k, v] : values) r.SetPathValue(k, v);
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    if constexpr (std::is_convertible_v<Fn, Handler>) {
      h(*server_, *engine_, w, r);
    } else {
      h(progress_, *server_, *engine_, w, r);
    }
    return w;
  }
  // The job's status once its state is no longer "running".
  std::string Settled(const std::string& id) {
    std::string body;
    for (int i = 0; i < 500; ++i) {
      body = Call(handleFileOperationStatus, "GET", "/api/v1/fs/operations/" + id, {}, {{"id", id}}).Body();
      if (body.find("\"state\":\"running\"") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return body;
  }
  static std::string IDOf(const std::string& body) {
    size_t at = body.find("\"id\":\"");
    return at == std::string::npos ? "" : body.substr(at + 6, 16);
  }

  zar::testing::TempDir dir_{"zar-fileapi-"};
  std::shared_ptr<app::Engine> engine_;
  std::unique_ptr<Server> server_;
  binaryProgressStore progress_;
};

TEST_F(FileAPI, JobsConflictCancelAndRefuseCancelWhileCommitting) {
  std::atomic<bool> release{false};
  std::string hold_at = "planned";
  std::atomic<bool> held{false};
  engine_->FileOps().boundaryHook = [&](std::string_view boundary, const base::Context& job) {
    if (boundary != hold_at) return;
    held = true;
    while (!release && !job.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };

  net::Recorder started = Call(handleFileOperationStart, "POST", "/api/v1/fs/operations",
                               R"({"kind":"copy","paths":["a.txt"],"dest":"docs"})");
  ASSERT_EQ(started.Code(), 202) << started.Body();
  EXPECT_EQ(started.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_NE(started.Body().find("\"state\":\"running\""), std::string::npos);
  std::string id = IDOf(started.Body());
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  struct Refusal {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {R"({"kind":"trash","paths":["a.txt"]})", 409, "a file operation is already running\n"},
      {R"({"kind":"shred","paths":["a.txt"]})", 400, "unknown file operation \"shred\"\n"},
      {R"({"kind":"copy","paths":[]})", 400, "select at least one file or folder\n"},
      {"not json", 400, "invalid json\n"},
  };
  for (const Refusal& c : refusals) {
    net::Recorder w = Call(handleFileOperationStart, "POST", "/api/v1/fs/operations", c.body);
    EXPECT_EQ(w.Code(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.text) << c.body;
  }
  net::Recorder list = Call(handleFileOperationList, "GET", "/api/v1/fs/operations");
  EXPECT_EQ(list.Code(), 200);
  EXPECT_NE(list.Body().find(id), std::string::npos);

  net::Recorder cancel = Call(handleFileOperationCancel, "DELETE", "/api/v1/fs/operations/" + id, {}, {{"id", id}});
  EXPECT_EQ(cancel.Code(), 200) << cancel.Body();
  EXPECT_NE(Settled(id).find("\"state\":\"canceled\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "docs/a.txt"));

  // Past the point of no return the job can no longer be cancelled.
  hold_at = "committing";
  held = false;
  started = Call(handleFileOperationStart, "POST", "/api/v1/fs/operations",
                 R"({"kind":"copy","paths":["a.txt"],"dest":"docs"})");
  ASSERT_EQ(started.Code(), 202) << started.Body();
  id = IDOf(started.Body());
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  cancel = Call(handleFileOperationCancel, "DELETE", "/api/v1/fs/operations/" + id, {}, {{"id", id}});
  EXPECT_EQ(cancel.Code(), 409);
  EXPECT_EQ(cancel.Body(), "file operation is committing and cannot be canceled\n");
  release = true;
  EXPECT_NE(Settled(id).find("\"state\":\"complete\""), std::string::npos);
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/a.txt"), "aaa");

  for (Handler h : {handleFileOperationStatus, handleFileOperationCancel}) {
    net::Recorder w = Call(h, "GET", "/api/v1/fs/operations/0000000000000000", {}, {{"id", "0000000000000000"}});
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "file operation not found\n");
  }
}

TEST_F(FileAPI, ChangesOfALeasedFileAreConflicts) {
  auto session = engine_->Editing().CreateEditingSession(base::Context::Background(), "alice", "office", true, true,
                                                         "docs/report.docx", app::EditingScope{true, true, false});
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(engine_->Editing().AcquireEditingLease(session->first, "alice", "office", true, true, "lock-1"));

  struct Case {
    Handler h;
    std::string target, body;
  };
  const std::vector<Case> cases = {
      {handleFSRename, "/api/v1/fs/rename", R"({"path":"docs/report.docx","name":"other.docx"})"},
      {handleFSMove, "/api/v1/fs/move", R"({"paths":["docs/report.docx"],"dest":""})"},
      {handleFSTrash, "/api/v1/fs/trash", R"({"paths":["docs/report.docx"]})"},
  };
  for (const Case& c : cases) {
    net::Recorder w = Call(c.h, "POST", c.target, c.body);
    EXPECT_EQ(w.Code(), 409) << c.target;
    EXPECT_EQ(w.Body(), "file is leased by an external editor: @home/docs/report.docx\n") << c.target;
  }
  EXPECT_EQ(zar::testing::ReadFile(dir_ / "docs/report.docx"), "old");

  // A binary replace of the leased file names the other editor.
  std::string version = "sha256:" + base::Sha256Hex("old");
  net::Recorder put = Call(handleReplaceBinary, "PUT", "/api/v1/binary/docs/report.docx", "new",
                           {{"path", "docs/report.docx"}}, {{"If-Match", "\"" + version + "\""}});
  EXPECT_EQ(put.Code(), 409);
  EXPECT_EQ(put.Body(), "another editor holds this file\n");
}

TEST_F(FileAPI, DeclaredUploadSizes) {
  struct Case {
    int64_t content_length;
    std::string declared;
    int status;
  };
  const int64_t limit = server_->binaryLimit();
  const std::vector<Case> cases = {
      {12, "10", 400},
      {-1, "-1", 400},
      {-1, " 10", 400},  // nothing is trimmed
      {-1, std::to_string(limit + 1), 413},
      {limit + 1, "", 413},
  };
  for (const Case& c : cases) {
    net::Recorder w;
    net::Request r = testing::Req("POST", "/api/v1/binary/new.bin", "0123456789");
    r.SetPathValue("path", "new.bin");
    r.ContentLength = c.content_length;
    if (!c.declared.empty()) r.Headers.Set("X-Zar-Binary-Size", c.declared);
    handleCreateBinary(progress_, *server_, *engine_, w, r);
    EXPECT_EQ(w.Code(), c.status) << c.content_length << " " << c.declared;
    EXPECT_EQ(w.Body(), "invalid or oversized binary file size\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.bin"));

  // A declared size on a body of undeclared length is what the engine expects.
  net::Recorder w;
  net::Request r = testing::Req("POST", "/api/v1/binary/new.bin", "0123456789");
  r.SetPathValue("path", "new.bin");
  r.ContentLength = -1;
  r.Headers.Set("X-Zar-Binary-Size", "10");
  r.Headers.Set("X-Zar-Binary-Operation", std::string(32, 'a'));
  handleCreateBinary(progress_, *server_, *engine_, w, r);
  EXPECT_EQ(w.Code(), 201) << w.Body();
  auto st = progress_.lookup(std::string(32, 'a'), binaryProgressOwner(r));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, "complete");
  EXPECT_EQ(st->Total, 10);

  // A request that ended is an interrupted transfer, in the answer and the entry.
  net::Recorder cut;
  net::Request ended = testing::Req("POST", "/api/v1/binary/cut.bin", "0123456789");
  ended.SetPathValue("path", "cut.bin");
  ended.Headers.Set("X-Zar-Binary-Operation", std::string(32, 'b'));
  auto [ctx, cancel] = base::WithCancel(ended.Context());
  cancel();
  ended.SetContext(ctx);
  handleCreateBinary(progress_, *server_, *engine_, cut, ended);
  EXPECT_EQ(cut.Code(), 408);
  EXPECT_EQ(cut.Body(), "binary file transfer was interrupted\n");
  auto interrupted = progress_.lookup(std::string(32, 'b'), binaryProgressOwner(ended));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->Error, "The binary file transfer was interrupted.");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut.bin"));
}

TEST(BinaryProgressStore, IdsOwnersCapacityAndExpiry) {
  auto now = std::chrono::steady_clock::now();
  binaryProgressStore store([&] { return now; });
  auto tagged = [](const std::string& id) {
    net::Request r = testing::Req("POST", "/api/v1/binary/x");
    r.Headers.Set("X-Zar-Binary-Operation", id);
    return r;
  };
  const std::string id(32, 'b');
  for (const std::string& bad : {std::string(31, 'b'), std::string(31, 'b') + "B", std::string(33, 'b')}) {
    EXPECT_EQ(store.begin(tagged(bad), 5).second, 400) << bad;
  }
  net::Request untagged = testing::Req("POST", "/api/v1/binary/x");
  auto none = store.begin(untagged, 5);
  EXPECT_EQ(none.second, 0);
  EXPECT_FALSE(none.first.update);

  auto [t, status] = store.begin(tagged(id), -1);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(store.lookup(id, "local")->Total, -1);  // unknown until the engine knows it
  t.update(app::BinaryProgress{"x", "receiving", 7, 0});
  EXPECT_EQ(store.lookup(id, "local")->Total, -1);
  EXPECT_EQ(store.lookup(id, "local")->Received, 7);
  t.finish("The binary file could not be saved.");
  EXPECT_EQ(store.lookup(id, "local")->Phase, "error");
  EXPECT_EQ(store.begin(tagged(id), 5).second, 409);

  // Another owner key sees nothing: a session of another account, or the open identity.
  net::Request signed_in = tagged(std::string(32, 'c'));
  signed_in.SetContext(withIdentity(signed_in.Context(), identity{"alice", {}, "fp1"}));
  ASSERT_EQ(store.begin(signed_in, 1).second, 0);
  EXPECT_TRUE(store.lookup(std::string(32, 'c'), std::string("alice\0fp1", 9)));
  EXPECT_FALSE(store.lookup(std::string(32, 'c'), std::string("alice\0fp2", 9)));
  EXPECT_FALSE(store.lookup(std::string(32, 'c'), "local"));

  for (int i = 2; i < 128; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    ASSERT_EQ(store.begin(tagged(hex), 1).second, 0) << i;
  }
  EXPECT_EQ(store.begin(tagged(std::string(32, 'd')), 1).second, 429);

  // After 300 s without a change every entry is gone and its id may start again.
  now += std::chrono::seconds(301);
  EXPECT_FALSE(store.lookup(id, "local"));
  EXPECT_EQ(store.begin(tagged(id), 1).second, 0);
}

}  // namespace
}  // namespace zar::server
