#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "config/volume.h"
#include "config/volumewriter.h"
#include "testutil.h"

namespace zar::config {
namespace {

using testing::ProjectTest;

std::string errorOf(const Status& st) { return st ? std::string() : st.error().Message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

TEST(VolumeIDTest, Cases) {
  struct Case {
    std::string id, error;
  } cases[] = {
      {"a", ""},
      {std::string(32, 'a'), ""},
      {"home2", ""},
      {" media ", ""},
      {std::string(33, 'a'), "config: volume id \"" + std::string(33, 'a') + "\" must match [a-z0-9][a-z0-9-]{0,31}"},
      {"-a", "config: volume id \"-a\" must match [a-z0-9][a-z0-9-]{0,31}"},
      {"Media", "config: volume id \"Media\" must match [a-z0-9][a-z0-9-]{0,31}"},
      {"a_b", "config: volume id \"a_b\" must match [a-z0-9][a-z0-9-]{0,31}"},
      {" home ", "config: volume id \"home\" is reserved"},
      {"  ", "config: volume id is empty"},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorOf(ValidateVolumeID(tc.id)), tc.error) << tc.id;
}

TEST(VolumeNormalizeTest, PathProviderSource) {
  EXPECT_EQ(*NormalizeVolumePath(" /srv/media/./x/ "), "/srv/media/x");
  EXPECT_EQ(errorOf(NormalizeVolumePath("rel/x")), "config: volume path \"rel/x\" must be absolute");
  EXPECT_EQ(errorOf(NormalizeVolumePath(" ")), "config: volume path is empty");

  EXPECT_EQ(*NormalizeVolumeProvider(" plugin: web "), "plugin:web");
  EXPECT_EQ(*NormalizeVolumeProvider("stub:x"), "stub:x");
  EXPECT_EQ(errorOf(NormalizeVolumeProvider("plugin:")), "config: volume provider \"plugin:\" missing plugin id");
  EXPECT_EQ(errorOf(NormalizeVolumeProvider("stub: ")), "config: volume provider \"stub:\" missing stub name");
  EXPECT_EQ(errorOf(NormalizeVolumeProvider("web:x")),
            "config: volume provider \"web:x\" must start with \"plugin:\" or \"stub:\"");
  EXPECT_EQ(errorOf(NormalizeVolumeProvider("")), "config: volume provider is empty");

  struct Case {
    std::string in, out, error;
  } sources[] = {
      {"@media", "@media", ""},
      {"@media//a\\b", "@media/a/b", ""},
      {"docs\\notes", "docs/notes", ""},
      {"@media/", "@media", ""},
      {"@", "", "config: invalid volume source \"@\""},
      {"@/x", "", "config: invalid volume source \"@/x\""},
      {"../x", "", "config: volume source \"../x\" escapes project root"},
      {"a/../../x", "", "config: volume source \"a/../../x\" escapes project root"},
      {"..", "", "config: volume source \"..\" escapes project root"},
      {"@m/../x", "", "config: volume source \"@m/../x\" escapes project root"},
      {"C:\\x", "", "config: volume source \"C:\\\\x\" must be an zar path"},
      {"/etc", "", "config: volume source \"/etc\" must be an zar path"},
      {" ", "", "config: volume source is empty"},
  };
  for (const auto& tc : sources) {
    auto r = NormalizeVolumeSource(tc.in);
    EXPECT_EQ(errorOf(r), tc.error) << tc.in;
    if (r) {
      EXPECT_EQ(*r, tc.out) << tc.in;
    }
  }
}

TEST(VolumeNormalizeTest, Rows) {
  struct Case {
    Volume in;
    std::string error;
  } cases[] = {
      {{.ID = "v", .Kind = "Virtual", .Path = "/x"}, "config: volume kind \"Virtual\" must be \"path\" or \"virtual\""},
      {{.ID = "v", .Path = "/x", .PollSeconds = 29}, "config: poll_seconds must be at least 30"},
      {{.ID = "v", .Path = "/x", .PollSeconds = -1}, "config: poll_seconds must be at least 30"},
      {{.ID = "v", .Path = "/x", .PollSeconds = 30}, ""},
      {{.ID = "v", .Path = "/x", .IndexMode = "Sharded"},
       "config: volume index_mode \"Sharded\" must be \"shared\" or \"sharded\""},
      {{.ID = "v", .Path = "/x", .IndexKey = "Bad"}, "config: volume index_key \"Bad\" must match [a-z0-9][a-z0-9-]{0,31}"},
      {{.ID = "v", .Kind = "virtual", .Path = "/x", .Provider = "stub:a", .Source = "@m"},
       "config: virtual volume \"v\" must not set path"},
      {{.ID = "v", .Path = "/x", .Provider = "stub:a"}, "config: path volume \"v\" must not set provider"},
      {{.ID = "v", .Path = "/x", .Source = "@m"}, "config: path volume \"v\" must not set source"},
      {{.ID = "v", .Kind = "virtual", .Provider = "plugin:", .Source = "@m"},
       "config: volume provider \"plugin:\" missing plugin id"},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorOf(internal::normalizeVolume(tc.in)), tc.error) << tc.in.ID;

  auto v = internal::normalizeVolume(
      {.ID = "v", .Name = " Web ", .Kind = " virtual ", .Provider = "stub:a", .Source = "@m", .IndexMode = "sharded"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->IndexMode, "shared");
  EXPECT_EQ(v->Name, "Web");
  auto p = internal::normalizeVolume({.ID = "p", .Kind = "path", .Path = "/x/"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Kind, "");
  EXPECT_EQ(p->Path, "/x");
  EXPECT_EQ(p->IndexMode, "shared");
}

class VolumeWriterTest : public ProjectTest {
 protected:
  std::vector<Volume> Rows() {
    auto cfg = Load(root_);
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
    return cfg ? cfg->Volumes : std::vector<Volume>{};
  }
};

TEST_F(VolumeWriterTest, AppendKeepsTextAndAddsRowLast) {
  Write("[project]\nname = \"p\"\n# note\n\n\n");
  base::Time before = base::Time::Now().Truncate(std::chrono::seconds(1));
  ASSERT_TRUE(AppendVolume(root_, {.ID = "media", .Name = " Media ", .Path = "/srv/media/"}).has_value());
  base::Time after = base::Time::Now();
  std::vector<Volume> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].Added, before);
  EXPECT_LE(rows[0].Added, after);
  EXPECT_EQ(rows[0].Added.Nanosecond(), 0);
  EXPECT_EQ(Read(), "[project]\nname = \"p\"\n# note\n\n[[volumes]]\nid = \"media\"\nname = \"Media\"\npath = "
                    "\"/srv/media\"\nadded = \"" +
                        base::FormatRfc3339(rows[0].Added) + "\"\n");
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(errorOf(AppendVolume(root_, {.ID = "media", .Path = "/x"})), "config: volume id \"media\" already exists");
  EXPECT_EQ(errorOf(AppendVolume(root_, {.ID = "home", .Path = "/x"})), "config: volume id \"home\" is reserved");
}

TEST_F(VolumeWriterTest, RowsMoveToTheEndAndMatchGolden) {
  Write(R"(# top
[server]
port = 7310

# about the rows
[[volumes]]
id = "web"
kind = "virtual"
provider = "stub:web"
source = "docs"
index_mode = "sharded"
# lost with the block

[[volumes]]
id = "media"
kind = "path"
path = "/srv/media"
added = 2024-05-01T11:30:12+02:00
poll_seconds = 0
read_only = false
[scan]
hidden = false
)");
  ASSERT_TRUE(SetVolumePolicy(root_, " media ", "sharded", true).has_value());
  ASSERT_TRUE(AppendVolume(root_, {.ID = "cold", .Path = "/mnt/cold", .Added = base::Time::Date(2025, 1, 2, 3, 4, 5),
                                   .PollSeconds = 30})
                  .has_value());
  auto golden = base::ReadFileLimited(std::string(ZAR_SOURCE_DIR) + "/tests/config/golden/volumes_config.toml", 1 << 20);
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(Read(), *golden);
}

TEST_F(VolumeWriterTest, RenameRemoveAndSet) {
  ASSERT_TRUE(AppendVolume(root_, {.ID = "a", .Path = "/a"}).has_value());
  ASSERT_TRUE(AppendVolume(root_, {.ID = "b", .Kind = "virtual", .Provider = "stub:b", .Source = "@a"}).has_value());
  ASSERT_TRUE(AppendVolume(root_, {.ID = "c", .Path = "/c"}).has_value());

  ASSERT_TRUE(SetVolumePolicy(root_, "a", "sharded", false).has_value());
  ASSERT_TRUE(RenameVolume(root_, " a ", "z").has_value());
  ASSERT_TRUE(SetVolumePolicy(root_, "z", "", false).has_value());
  std::vector<Volume> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "z");
  EXPECT_EQ(rows[0].IndexKey, "a");  // the shard keeps its name across renames
  EXPECT_EQ(rows[0].IndexMode, "shared");
  EXPECT_EQ(Read().find("index_mode"), std::string::npos);

  ASSERT_TRUE(SetVolume(root_, "c", "/new/c/", " C ").has_value());
  ASSERT_TRUE(SetVirtualVolume(root_, "b", "plugin: p ", "docs\\x", " B ").has_value());
  ASSERT_TRUE(RemoveVolume(root_, "z").has_value());
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "b");
  EXPECT_EQ(rows[0].Provider, "plugin:p");
  EXPECT_EQ(rows[0].Source, "docs/x");
  EXPECT_EQ(rows[0].Name, "B");
  EXPECT_EQ(rows[1].Path, "/new/c");
  EXPECT_EQ(rows[1].Name, "C");

  std::string before = Read();
  struct Case {
    std::function<Status()> call;
    std::string error;
  } cases[] = {
      {[&] { return RenameVolume(root_, "b", " b "); }, "config: volume id unchanged"},
      {[&] { return RenameVolume(root_, "x", "y"); }, "config: volume \"x\" not found"},
      {[&] { return RenameVolume(root_, "b", "c"); }, "config: volume id \"c\" already exists"},
      {[&] { return RemoveVolume(root_, "x"); }, "config: volume \"x\" not found"},
      {[&] { return SetVolume(root_, "b", "/p", ""); }, "config: virtual volume \"b\" must not set path"},
      {[&] { return SetVolume(root_, "c", "rel", ""); }, "config: volume path \"rel\" must be absolute"},
      {[&] { return SetVirtualVolume(root_, "c", "stub:x", "@a", ""); }, "config: volume \"c\" is not virtual"},
      {[&] { return SetVolumePolicy(root_, "c", "split", false); },
       "config: volume index_mode \"split\" must be \"shared\" or \"sharded\""},
      {[&] { return SaveVolumes(root_, {{.ID = "a", .Path = "/a"}, {.ID = "a", .Path = "/b"}}); },
       "config: duplicate volume id \"a\" (rows 1 and 2)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorOf(tc.call()), tc.error);
  EXPECT_EQ(Read(), before);

  ASSERT_TRUE(RemoveVolume(root_, "b").has_value());
  ASSERT_TRUE(RemoveVolume(root_, "c").has_value());
  EXPECT_EQ(Read(), "");
}

TEST_F(VolumeWriterTest, RemovingLastRowLeavesOneFinalNewline) {
  Write("[project]\nname = \"p\"\n\n[[volumes]]\nid = \"a\"\npath = \"/a\"\n");
  ASSERT_TRUE(RemoveVolume(root_, "a").has_value());
  EXPECT_EQ(Read(), "[project]\nname = \"p\"\n");
}

TEST_F(VolumeWriterTest, InvalidHandWrittenRowBlocksWriters) {
  Write("[[volumes]]\nid = \"a\"\npath = \"rel\"\n");
  EXPECT_EQ(errorOf(AppendVolume(root_, {.ID = "b", .Path = "/b"})), "config: volume path \"rel\" must be absolute");
}

}  // namespace
}  // namespace zar::config
