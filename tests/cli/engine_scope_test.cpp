// The close of a command's engine: a vector build the command started (through a plugin,
// say) is stopped with it, keeps its building marker, and standard error says that the
// next server start resumes it; a build that ended first says nothing. A model download
// it started is waited for with its bytes shown.
#include "cli/commands/engine_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "base/hash.h"
#include "models/models.h"
#include "net/client.h"
#include "cli/commands/index.h"
#include "files/scan/scanner.h"
#include "../support/port_peer.h"
#include "test_util.h"
#include "vectors/markers.h"

namespace zar::cli {
namespace {

TEST(CommandEngine, AVectorBuildLeftRunningIsTold) {
  testing::TempDir dir;
  testing::MakeProject(dir.Path(), "");
  for (int i = 0; i < 20; ++i) {
    testing::WriteFile(dir / ("docs/f" + std::to_string(i) + ".txt"), "plants grow in the garden with water");
  }
  const base::Context ctx = base::Context::Background();
  auto prepare = [&](std::ostringstream& err) -> std::shared_ptr<app::Engine> {
    auto opened = openEngine(err, dir.Path());
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    std::shared_ptr<app::Engine> e = *opened;
    EXPECT_TRUE(e->Index().ScanVolumeWithOptions(ctx, "home").second);
    EXPECT_TRUE(e->Vectors().CreateVectorIndex(ctx, "docs", "", ""));
    return e;
  };

  std::ostringstream err;
  std::shared_ptr<app::Engine> e = prepare(err);
  ASSERT_TRUE(e);
  // The build waits at its first report until the engine closes, as it does when the
  // command that started it returns at once.
  app::Engine* engine = e.get();
  e->Vectors().observeVectorStatus([engine](const app::VectorStatus&) {
    while (!engine->core().isClosing()) std::this_thread::yield();
  });
  ASSERT_TRUE(e->Vectors().StartVectorBuild(ctx, "docs"));
  // Once the build has begun (its marker written), the command ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vectors::BuildingID(dir.Path()) != "docs" && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(vectors::BuildingID(dir.Path()), "docs");
  { EngineScope scope(std::move(e), err); }
  EXPECT_EQ(err.str(),
            "zar: vector index \"docs\" was still building when the command ended; its build resumes at the next "
            "zar serve\n");
  EXPECT_EQ(vectors::BuildingID(dir.Path()), "docs");

  std::ostringstream quiet;
  std::shared_ptr<app::Engine> again = prepare(quiet);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Vectors().BuildVectorIndex(ctx, "docs"));
  { EngineScope scope(std::move(again), quiet); }
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(vectors::BuildingID(dir.Path()), "");
}

// A publisher whose model file stops halfway until /release is asked for.
constexpr const char* kHeldPeer = R"(import http.server, threading
release = threading.Event()
body = b"m" * 4096
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/release":
            release.set()
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:1024])
        self.wfile.flush()
        release.wait()
        self.wfile.write(body[1024:])
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(CommandEngine, AModelDownloadIsWaitedForWithItsBytesShown) {
  testing::TempDir dir;
  testing::MakeProject(dir.Path(), "");
  testing::TempDir logs;
  zar::testing::PortPeer peer;
  ASSERT_TRUE(peer.Start({"/usr/bin/python3", "-c", kHeldPeer}, logs.Path() + "/peer.log"));
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
  models::Entry row;
  row.Name = "net";
  row.Dim = 4;
  row.Kind = "classifier";
  row.Files = {models::File{"model.onnx", base + "/model.onnx", base::Sha256Hex(std::string(4096, 'm')), 0}};
  models::CatalogueForTest rows({row});

  std::ostringstream err;
  auto opened = openEngine(err, dir.Path());
  ASSERT_TRUE(opened);
  std::shared_ptr<app::Engine> e = *opened;
  ASSERT_TRUE(e->Vectors().StartAddModel("net"));
  // Halfway: the command ends while the file is still coming.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (e->Vectors().ModelStatus().Bytes == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(e->Vectors().ModelStatus().Downloading);
  std::thread closing([&] { EngineScope scope(std::move(e), err); });
  auto released = net::Get(base::Context::Background(), base + "/release");
  closing.join();
  EXPECT_TRUE(released) << (released ? "" : released.error().Message());
  EXPECT_EQ(err.str(), "Downloading model net: 4 KB of 4 KB (100%)\nzar: model net installed\n");
  EXPECT_TRUE(models::OnDisk(dir.Path(), "net"));
}

}  // namespace
}  // namespace zar::cli
