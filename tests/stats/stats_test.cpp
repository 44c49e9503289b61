// Statistics over in-memory records: totals, folder keys, the largest lists, per-volume
// breakdowns and extension shares, and the JSON form of empty lists.
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"

namespace zar::stats {
namespace {

files::Record rec(std::string volume, std::string rel, std::string ext, int64_t size, std::string kind = "text") {
  files::Record r;
  r.Volume = volume;
  r.Path = "@" + (volume.empty() ? std::string("home") : volume) + "/" + rel;
  r.Extension = std::move(ext);
  r.Size = size;
  r.Kind = std::move(kind);
  return r;
}

std::vector<std::string> paths(const std::vector<DirStat>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Path);
  return out;
}

TEST(StatsCompute, EmptyProjectWritesNullListsAndOneHomeVolume) {
  const base::Time t = base::Time::FromUnix(1700000000, 5);
  Statistics s = Compute({}, 5, t);
  EXPECT_EQ(s.Files, 0);
  EXPECT_EQ(s.Directories, 5);
  ASSERT_TRUE(s.ScannedAt.has_value());
  EXPECT_EQ(*s.ScannedAt, t);
  ASSERT_EQ(s.Volumes.size(), 1u);
  EXPECT_EQ(s.Volumes[0].ID, "home");
  EXPECT_TRUE(s.Volumes[0].Home);
  EXPECT_EQ(s.Volumes[0].Directories, 5);
  auto text = json::Encode(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"extensions\":null"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"largestFiles\":null"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"largestDirs\":null"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"folders\":null"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"links\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"scannedAt\":\"2023-11-14T22:13:20.000000005Z\""), std::string::npos) << *text;
}

TEST(StatsCompute, KindsExtensionsAndFolderKeys) {
  std::vector<files::Record> records = {
      rec("home", "notes.md", ".md", 10),
      rec("home", "a/b/c.txt", ".txt", 20),
      rec("home", "Makefile", "", 3, "binary"),
      rec("home", "blob", "", 4, "unknown"),
  };
  records[0].LinkOK = true;
  records[0].Lines = 7;
  Statistics s = Compute(records, 2, base::Time{});
  EXPECT_EQ(s.Files, 4);
  EXPECT_EQ(s.Links, 1);
  EXPECT_EQ(s.Bytes, 37);
  EXPECT_EQ(s.Lines, 7u);
  EXPECT_EQ(s.TextFiles, 2);
  EXPECT_EQ(s.TextBytes, 30);
  EXPECT_EQ(s.BinaryFiles, 1);
  EXPECT_EQ(s.BinaryBytes, 3);
  EXPECT_FALSE(s.ScannedAt.has_value());
  ASSERT_EQ(s.Extensions.size(), 3u);
  EXPECT_EQ(s.Extensions[0].Extension, ".txt");
  EXPECT_EQ(s.Extensions[2].Extension, "(none)");
  EXPECT_EQ(s.Extensions[2].Files, 2);
  EXPECT_TRUE(s.Extensions[0].Volumes.empty());  // a single volume gets no shares
  EXPECT_EQ(paths(s.LargestDirs), (std::vector<std::string>{".", "@home/a", "@home/a/b"}));
  EXPECT_EQ(s.LargestDirs[0].Files, 4);
  EXPECT_EQ(paths(s.Folders),
            (std::vector<std::string>{"@home/a", "@home/notes.md", "@home/blob", "@home/Makefile"}));
}

TEST(StatsCompute, OtherVolumeRootsAndNoHomeMeta) {
  Statistics s = Compute({rec("v", "x", "", 1), rec("v", "2024/y.jpg", ".jpg", 2), rec("b", "z", "", 1)}, 9,
                         base::Time::FromUnix(100));
  // Neither a nor b is home: with two volumes nobody gets the directory count or the time.
  EXPECT_EQ(s.Directories, 0);
  EXPECT_FALSE(s.ScannedAt.has_value());
  EXPECT_EQ(paths(s.LargestDirs), (std::vector<std::string>{"@v", "@v/2024", "@b"}));
  EXPECT_EQ(paths(s.Folders), (std::vector<std::string>{"@v/2024", "@b/z", "@v/x"}));
  ASSERT_EQ(s.Volumes.size(), 2u);
  EXPECT_EQ(s.Volumes[0].ID, "v");
  EXPECT_EQ(s.Volumes[1].ID, "b");
}

TEST(StatsCompute, LargestFilesCutToTenTiesByPath) {
  std::vector<files::Record> records;
  for (int i = 0; i < 11; ++i) records.push_back(rec("home", "f" + std::to_string(i), "", 100 + i));
  records.push_back(rec("home", "a-tie", "", 110));
  Statistics s = Compute(records, 0, base::Time{});
  ASSERT_EQ(s.LargestFiles.size(), 10u);
  EXPECT_EQ(s.LargestFiles[0].Path, "@home/a-tie");
  EXPECT_EQ(s.LargestFiles[1].Path, "@home/f10");
  EXPECT_EQ(s.LargestFiles[9].Path, "@home/f2");
}

TEST(StatsComputeAll, VolumeSharesAndMetaOrder) {
  const base::Time t1 = base::Time::FromUnix(100), t2 = base::Time::FromUnix(200);
  std::vector<VolumeMeta> metas = {{"home", "", true, 3, t1}, {"v", "Photos", false, 4, t2}, {"empty", "", false, 1, {}}};
  std::vector<files::Record> records = {rec("home", "a.md", ".md", 5), rec("v", "p.jpg", ".jpg", 50),
                                        rec("v", "q.md", ".md", 1), rec("zz", "lost.md", ".md", 2)};
  Statistics s = ComputeAll(records, metas);
  EXPECT_EQ(s.Directories, 8);
  ASSERT_TRUE(s.ScannedAt.has_value());
  EXPECT_EQ(*s.ScannedAt, t2);
  ASSERT_EQ(s.Extensions.size(), 2u);
  EXPECT_EQ(s.Extensions[0].Extension, ".jpg");
  EXPECT_EQ(s.Extensions[0].Volumes, (std::vector<ExtVolume>{{"v", 1, 50}}));
  // The volume without a meta is counted in totals but never in the shares.
  EXPECT_EQ(s.Extensions[1].Volumes, (std::vector<ExtVolume>{{"home", 1, 5}, {"v", 1, 1}}));
  ASSERT_EQ(s.Volumes.size(), 4u);
  EXPECT_EQ(s.Volumes[1].Name, "Photos");
  EXPECT_EQ(s.Volumes[2].ID, "empty");
  EXPECT_EQ(s.Volumes[2].Files, 0);
  EXPECT_EQ(s.Volumes[2].Directories, 1);
  EXPECT_EQ(s.Volumes[3].ID, "zz");
  EXPECT_EQ(s.Volumes[3].Files, 1);
}

}  // namespace
}  // namespace zar::stats
