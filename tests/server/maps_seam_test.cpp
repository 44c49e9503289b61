// The engine's maps room behind the server's view: the effective basemap and the pack
// URLs the content security policy reads.
#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "app/engine.h"
#include "server/engine_adapter.h"

namespace zar::server {
namespace {

TEST(MapsSeams, BasemapAndPackURLsComeFromTheEngine) {
  zar::testing::TempDir dir{"zar-maps-seam-"};
  zar::testing::WriteFile(dir / ".zevarizov/config.toml",
                          "[maps]\nmode = \"live\"\n\n[maps.live]\nprovider = \"custom\"\n\n"
                          "[[maps.packs]]\nname = \"alps\"\nurl = \"https://tiles.example/alps.pmtiles\"\n\n"
                          "[[maps.packs]]\nname = \"local\"\n");
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  EngineAdapter view(*engine);
  // A live mode whose tiles do not resolve is the packs mode.
  EXPECT_EQ(view.MapsBasemap().Mode, "packs");
  EXPECT_EQ(view.MapPackURLs(), std::vector<std::string>{"https://tiles.example/alps.pmtiles"});
  EXPECT_TRUE((*engine)->Close());
}

}  // namespace
}  // namespace zar::server
