// The close of a command's engine: a vector build the command started (through a plugin,
// say) is stopped with it, keeps its building marker, and standard error says that the
// next server start resumes it; a build that ended first says nothing.
#include "cli/commands/engine_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/vectors/project_vectors.h"
#include "cli/commands/index.h"
#include "files/scan/scanner.h"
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

}  // namespace
}  // namespace zar::cli
