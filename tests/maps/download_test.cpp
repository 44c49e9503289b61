// Installing map packs from ZAR_MAP_FILE, from the loopback Python server and by
// extraction, with archives of real map data; and what a second installer or a killed
// one leaves in the pack folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/crash_child.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "maps/archive.h"
#include "maps/download.h"
#include "peers.h"

namespace zar::maps {
namespace {

namespace t = zar::maps::testing;

constexpr const char* kStyle = R"({"version": 8, "layers": []})";

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = t::Fixture("small", "--max-zoom 3");
    ASSERT_FALSE(path.empty());
    archive_ = t::Slurp(path);
    temp_.Write("project/.zevarizov/config.toml", "");
    temp_.Write("local/src.pmtiles", archive_);
    ::unsetenv("ZAR_MAP_FILE");
    ::unsetenv("ZAR_MAP_SOURCE");
  }
  void TearDown() override {
    ::unsetenv("ZAR_MAP_FILE");
    ::unsetenv("ZAR_MAP_SOURCE");
    internal::downloadCap = kMaxDownload;
    internal::writeHook = nullptr;
  }
  std::string root() { return temp_ / "project"; }
  std::string pack(const std::string& name, const std::string& file = "basemap.pmtiles") {
    return temp_ / ("project/.zevarizov/maps/" + name + "/" + file);
  }
  std::string archive_;
  zar::testing::TempDir temp_{"zar-maps-install-"};
};

TEST_F(Install, LocalFileServesEveryPackWithoutNetwork) {
  temp_.Write("local/style.json", kStyle);
  ::setenv("ZAR_MAP_FILE", (temp_ / "local/src.pmtiles").c_str(), 1);
  // A source that would fail if it were asked.
  ::setenv("ZAR_MAP_SOURCE", "http://127.0.0.1:1/src.pmtiles", 1);
  std::vector<std::pair<int64_t, int64_t>> reports;
  for (const char* name : {"world", "europe"}) {
    auto info = DownloadProgress(root(), name, "", {}, [&](int64_t a, int64_t b) { reports.emplace_back(a, b); });
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Source, "disk");
    EXPECT_TRUE(info->Present && info->Download && info->HasStyle);
    EXPECT_EQ(info->Bytes, int64_t(archive_.size()));
    EXPECT_EQ(t::Slurp(pack(name)), archive_);
    EXPECT_EQ(t::Slurp(pack(name, "style.json")), kStyle);
    EXPECT_FALSE(base::Exists(pack(name, "basemap.pmtiles.tmp")));
  }
  const int64_t n = int64_t(archive_.size());
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{n, n}, {n, n}}));
  EXPECT_EQ(t::Slurp(pack("world", "map.json")),
            "{\n  \"attribution\": \"© OpenStreetMap contributors © Protomaps\",\n  \"license\": \"ODbL\",\n"
            "  \"name\": \"world\"\n}\n");

  // A style whose version is the text "8" is no map style; the one there stays.
  temp_.Write("local/style.json", R"({"version": "8", "layers": []})");
  ASSERT_TRUE(base::RemoveAll(pack("europe", "style.json")));
  ASSERT_TRUE(DownloadProgress(root(), "europe", "", {}, nullptr));
  EXPECT_FALSE(base::Exists(pack("europe", "style.json")));
  ASSERT_TRUE(DownloadProgress(root(), "world", "", {}, nullptr));
  EXPECT_EQ(t::Slurp(pack("world", "style.json")), kStyle);

  auto unknown = DownloadProgress(root(), "nope", "", {}, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown map: nope");
}

TEST_F(Install, DownloadsFromTheirURL) {
  temp_.Write("www/good.pmtiles", archive_);
  temp_.Write("www/good.style.json", kStyle);
  temp_.Write("www/eight.pmtiles", archive_);
  temp_.Write("www/eight.style.json", R"({"version": "8", "layers": []})");
  std::string v2 = archive_;
  v2[7] = 2;
  temp_.Write("www/bad.pmtiles", v2);
  t::RangeServer server(temp_ / "local/src.pmtiles", temp_ / "log", temp_ / "www");
  std::string sha = base::Sha256Hex(archive_);
  for (char& c : sha) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto row = [](std::string name, std::string url, std::string sha = "") {
    Entry e;
    e.Name = std::move(name);
    e.URL = std::move(url);
    e.SHA = std::move(sha);
    return e;
  };
  std::vector<Entry> packs{row("good", server.URL("/files/good.pmtiles"), sha),
                           row("nolen", server.URL("/nolength/files/good.pmtiles")),
                           row("missing", server.URL("/files/missing.pmtiles")),
                           row("old", server.URL("/files/bad.pmtiles")),
                           row("wrongsum", server.URL("/files/good.pmtiles"), std::string(64, '0')),
                           row("eight", server.URL("/files/eight.pmtiles"))};

  std::vector<std::pair<int64_t, int64_t>> reports;
  auto good = DownloadProgress(root(), "good", "", packs, [&](int64_t a, int64_t b) { reports.emplace_back(a, b); });
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(t::Slurp(pack("good")), archive_);
  EXPECT_TRUE(good->HasStyle);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(int64_t(archive_.size()), int64_t(archive_.size())));

  reports.clear();
  ASSERT_TRUE(DownloadProgress(root(), "nolen", "", packs, [&](int64_t a, int64_t b) { reports.emplace_back(a, b); }));
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_EQ(r.second, -1);
  EXPECT_EQ(reports.back().first, int64_t(archive_.size()));

  // A style whose version is the text "8" is not kept.
  auto eight = DownloadProgress(root(), "eight", "", packs, nullptr);
  ASSERT_TRUE(eight) << eight.error().Message();
  EXPECT_FALSE(eight->HasStyle);
  EXPECT_FALSE(base::Exists(pack("eight", "style.json")));

  struct Case {
    std::string name, want;
  } refused[] = {
      {"missing", "maps: GET " + server.URL("/files/missing.pmtiles") + ": 404 Not Found"},
      {"old", "not a PMTiles archive"},
      {"wrongsum", "map checksum mismatch: " + server.URL("/files/good.pmtiles")},
  };
  for (const auto& c : refused) {
    auto r = DownloadProgress(root(), c.name, "", packs, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(base::Exists(temp_ / ("project/.zevarizov/maps/" + c.name))) << c.name;
  }

  // A body over the cap is refused whole, nothing written.
  internal::downloadCap = int64_t(archive_.size()) - 1;
  auto capped = DownloadProgress(root(), "capped", "", {row("capped", server.URL("/files/good.pmtiles"))}, nullptr);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "maps: download exceeds 2 GiB");
  EXPECT_FALSE(base::Exists(temp_ / "project/.zevarizov/maps/capped"));
}

TEST_F(Install, CutFromTheSourceArchive) {
  t::RangeServer server(temp_ / "local/src.pmtiles", temp_ / "log");
  ::setenv("ZAR_MAP_SOURCE", server.URL().c_str(), 1);
  auto info = DownloadProgress(root(), "world", "", {}, nullptr);
  ASSERT_TRUE(info) << info.error().Message();
  auto h = parseHeader(t::Slurp(pack("world"))).value();
  EXPECT_EQ(h.MaxZoom, 3);
  EXPECT_EQ(h.AddressedTilesCount, 85u);
  ASSERT_FALSE(server.Log().empty());
  EXPECT_EQ(server.Log()[0], "/src.pmtiles\tbytes=0-16383\tzar");
}

TEST_F(Install, ASecondInstallerIsRefusedAndAKilledOneLeavesTheOldArchive) {
  ::setenv("ZAR_MAP_FILE", (temp_ / "local/src.pmtiles").c_str(), 1);
  ASSERT_TRUE(DownloadProgress(root(), "world", "", {}, nullptr));

  // Another installer holds the temporary file.
  int held = ::open(pack("world", "basemap.pmtiles.tmp").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto second = DownloadProgress(root(), "world", "", {}, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "map download already running");
  EXPECT_TRUE(second.error().Is(ErrDownloadRunning));
  ::close(held);
  EXPECT_EQ(t::Slurp(pack("world")), archive_);

  // A writer killed half way through a large archive.
  std::string large = archive_ + std::string(size_t{24} << 20, '\0');
  temp_.Write("local/large.pmtiles", large);
  ::setenv("ZAR_MAP_FILE", (temp_ / "local/large.pmtiles").c_str(), 1);
  auto crash = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
    internal::writeHook = [&](size_t at) {
      if (at >= (size_t{4} << 20)) {
        reached();
        for (;;) ::pause();
      }
    };
    (void)DownloadProgress(root(), "world", "", {}, nullptr);
  });
  ASSERT_TRUE(crash.reached && crash.killed) << crash.Describe();
  EXPECT_TRUE(base::Exists(pack("world", "basemap.pmtiles.tmp")));
  EXPECT_EQ(t::Slurp(pack("world")), archive_);

  // The next installation takes the stale temporary file over.
  ASSERT_TRUE(DownloadProgress(root(), "world", "", {}, nullptr));
  EXPECT_EQ(t::Slurp(pack("world")), large);
  EXPECT_FALSE(base::Exists(pack("world", "basemap.pmtiles.tmp")));
}

}  // namespace
}  // namespace zar::maps
