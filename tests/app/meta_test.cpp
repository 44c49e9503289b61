// `.meta` sidecars in the engine: reading a target's sidecar (paths without one,
// pairing, folders in the way, vanished targets) and the sidecar reference index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/engine.h"
#include "app/meta/project_meta.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

using testing::Bg;

TEST_F(ProjectTest, MetaForFindsTheSidecarOfAnyTargetForm) {
  WriteFile(base::Join(root_, "photos/a.jpg.meta"), "{\"title\": \"Harbour\"}\n");
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "photos/x.meta")).has_value());
  Engine& e = Open();

  struct Case {
    const char* target;
    const char* want_target;
    const char* path;
    bool exists, paired;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "", false, false},
           {"a/../../b", "../b", "", false, false},
           {"photos/x", "photos/x", "photos/x.meta", false, false},
           {"photos/none.jpg", "photos/none.jpg", "photos/none.jpg.meta", false, false},
           // The target itself is never looked at: a.jpg does not exist.
           {"photos/a.jpg", "photos/a.jpg", "photos/a.jpg.meta", true, false},
           {"@home/photos/a.jpg", "@home/photos/a.jpg", "@home/photos/a.jpg.meta", true, true},
       }) {
    SCOPED_TRACE(c.target);
    auto m = e.Meta().MetaFor(Bg(), c.target);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->Target, c.want_target);
    EXPECT_EQ(m->Sidecar.Path, c.path);
    EXPECT_EQ(m->Sidecar.Exists, c.exists);
    EXPECT_EQ(m->Sidecar.Paired, c.paired);
    EXPECT_EQ(m->Meta.has_value(), c.exists);
    EXPECT_EQ(m->Version.empty(), !c.exists);
    if (c.exists) {
      EXPECT_EQ(m->Meta->Title, "Harbour");
    }
  }

  auto info = base::Stat(base::Join(root_, "photos/a.jpg.meta"));
  ASSERT_TRUE(info.has_value());
  auto m = e.Meta().MetaFor(Bg(), "photos/a.jpg");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, "\"" + std::to_string(info->mtime_ns) + "-" + std::to_string(info->size) + "\"");
  auto none = e.Meta().MetaFor(Bg(), "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*json::Encode(*none), "{\"target\":\"\",\"sidecar\":{\"path\":\"\",\"exists\":false,\"paired\":false}}");
}

TEST_F(ProjectTest, MetaIndexIsAnEmptyObjectWithoutReferences) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  Engine& e = Open();
  auto idx = e.Meta().MetaIndex(Bg());
  ASSERT_TRUE(idx.has_value()) << idx.error().Message();
  EXPECT_EQ(*json::Encode(*idx), "{\"byTarget\":{}}");
}

}  // namespace
}  // namespace zar::app
