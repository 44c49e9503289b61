// The engine's scans run the media inspectors: still images are sized and videos
// probed through the chain the engine hands the scanner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "../files/exifbuild.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/context.h"
#include "base/pathutil.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

TEST_F(ProjectTest, VolumeScanSizesStillsAndProbesVideos) {
  WriteFile(base::Join(root_, "photo.jpg"), files::testing::MakeJPEG("", 320, 200));
  const std::string clip = base::Join(root_, "clip.mp4");
  const std::string cmd =
      "ffmpeg -nostdin -f lavfi -i testsrc=size=96x64:rate=10:duration=1 -c:v mpeg4 " + clip + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Engine& e = Open();
  auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  auto all = Shared()->All();
  ASSERT_TRUE(all.has_value());
  std::map<std::string, files::Record> by_name;
  for (const files::Record& r : *all) by_name[r.Name] = r;
  ASSERT_TRUE(by_name.contains("photo.jpg") && by_name.contains("clip.mp4"));
  EXPECT_EQ(by_name["photo.jpg"].Width, 320);
  EXPECT_EQ(by_name["photo.jpg"].Height, 200);
  EXPECT_EQ(by_name["clip.mp4"].Width, 96);
  EXPECT_EQ(by_name["clip.mp4"].Height, 64);
  EXPECT_NEAR(by_name["clip.mp4"].Duration, 1.0, 0.2);
  EXPECT_TRUE(by_name["clip.mp4"].HeavyDone);
}

}  // namespace
}  // namespace zar::app
