// Blob uploads and downloads through the real hub, and through a scripted hub for the
// answers the real one never gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../support/env.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "fixtures.h"
#include "multiplayer/transfer.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

constexpr int64_t MiB = int64_t{1} << 20;

using Progress = std::vector<std::pair<int64_t, int64_t>>;

std::string RandomContent(int64_t size) { return *base::RandomBytes(static_cast<size_t>(size)); }

std::string Hash(const std::string& content) { return "sha256:" + base::Sha256Hex(content); }

class TransferTest : public ::testing::Test {
 protected:
  TempDir dir_;
  zar::testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  HubProcess hub_{dir_};
  std::shared_ptr<const Identity> owner_ = NewIdentity(dir_, "owner");
  std::string room_;

  void SetUp() override {
    auto room = NewClient(hub_.URL()).ForRoom("", owner_).CreateRoom(Bg(), "r");
    ASSERT_TRUE(room) << room.error().Message();
    room_ = room->ID;
  }
  Client RoomClient(const std::string& url) const { return NewClient(url).ForRoom(room_, owner_); }
  std::string Staging() const { return dir_ / "cache/zar/multiplayer-downloads"; }
  std::vector<std::string> StagingEntries() const {
    auto names = base::ReadDirNames(Staging());
    return names ? *names : std::vector<std::string>{};
  }
};

TEST_F(TransferTest, UploadGoesOutInChunks) {
  ScriptedHub proxy;
  proxy.SetUpstream(hub_.URL());
  Client c = RoomClient(proxy.URL());
  Progress progress;
  c.OnBlobUploadProgress = [&](int64_t done, int64_t total) { progress.push_back({done, total}); };
  const std::string content = RandomContent(5 * MiB);
  dir_.Write("five.bin", content);
  auto hash = c.UploadFile(Bg(), room_, dir_ / "five.bin");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(*hash, Hash(content));
  const std::string route = "/hub/v1/blobs/" + base::Sha256Hex(content);
  auto puts = proxy.Seen("PUT", route);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].Headers.Get("Content-Range"), "bytes 0-2097151/5242880");
  EXPECT_EQ(puts[1].Headers.Get("Content-Range"), "bytes 2097152-4194303/5242880");
  EXPECT_EQ(puts[2].Headers.Get("Content-Range"), "bytes 4194304-5242879/5242880");
  EXPECT_EQ(puts[2].BodySize, static_cast<size_t>(MiB));
  EXPECT_EQ(puts[0].Headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(progress, (Progress{{2 * MiB, 5 * MiB}, {4 * MiB, 5 * MiB}, {5 * MiB, 5 * MiB}}));
  EXPECT_EQ(proxy.Seen("HEAD", route).size(), 1u);

  // The room holds it now: nothing more is sent.
  progress.clear();
  ASSERT_TRUE(c.UploadFile(Bg(), room_, dir_ / "five.bin"));
  EXPECT_EQ(proxy.Seen("PUT", route).size(), 3u);
  EXPECT_EQ(progress, (Progress{{5 * MiB, 5 * MiB}}));

  // An empty file is one PUT without a body or a range.
  dir_.Write("empty.bin", "");
  progress.clear();
  auto empty = c.UploadFile(Bg(), room_, dir_ / "empty.bin");
  ASSERT_TRUE(empty) << empty.error().Message();
  auto empty_puts = proxy.Seen("PUT", "/hub/v1/blobs/" + base::Sha256Hex(""));
  ASSERT_EQ(empty_puts.size(), 1u);
  EXPECT_FALSE(empty_puts[0].Headers.Has("Content-Range"));
  EXPECT_EQ(empty_puts[0].BodySize, 0u);
  EXPECT_EQ(progress, (Progress{{0, 0}}));
  EXPECT_EQ(*c.BlobExists(Bg(), room_, *empty), true);
}

TEST_F(TransferTest, UploadResumesWhereTheHubStands) {
  struct Script {
    std::mutex mu;
    std::vector<int64_t> received;  // what each status answer reports, the last repeated
    bool fail_every_put = false;
    int puts = 0;
    int64_t complete_after = -1;  // status reports complete once this many PUTs succeeded
  } script;
  ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string&) {
    std::lock_guard lock(script.mu);
    if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
    if (r.Path.ends_with("/status")) {
      int64_t got = script.received.front();
      if (script.received.size() > 1) script.received.erase(script.received.begin());
      return ScriptedHub::Reply(w, 200, R"({"complete":false,"received":)" + std::to_string(got) + "}");
    }
    if (r.Method == "PUT") {
      ++script.puts;
      if (script.fail_every_put || script.puts == 1) {
        return ScriptedHub::Reply(w, 500, R"({"error":"disk full )" + std::to_string(script.puts) + "\"}");
      }
      w.WriteHeader(204);
      return;
    }
    ScriptedHub::Reply(w, 200, "");
  });
  Client c = RoomClient(scripted.URL());
  const std::string content = RandomContent(5 * MiB);
  dir_.Write("five.bin", content);

  script.received = {0, 3 * MiB};
  ASSERT_TRUE(c.UploadFile(Bg(), room_, dir_ / "five.bin"));
  std::vector<std::string> ranges;
  for (const auto& s : scripted.Seen()) {
    if (s.Method == "PUT") ranges.push_back(s.Headers.Get("Content-Range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-2097151/5242880", "bytes 3145728-5242879/5242880"}));

  // A stalled upload makes nine attempts and reports the last refusal.
  script.received = {0};
  script.fail_every_put = true;
  script.puts = 0;
  auto stalled = c.UploadFile(Bg(), room_, dir_ / "five.bin");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Message(), "multiplayer: hub error: disk full 9");
  EXPECT_EQ(script.puts, 9);

  // Offsets the file cannot have are refused.
  script.received = {5 * MiB};
  EXPECT_EQ(c.UploadFile(Bg(), room_, dir_ / "five.bin").error().Message(),
            "multiplayer: invalid upload offset 5242880 for 5242880 bytes");
  script.received = {0, -1};
  EXPECT_EQ(c.UploadFile(Bg(), room_, dir_ / "five.bin").error().Message(),
            "multiplayer: invalid upload resume offset");
}

TEST_F(TransferTest, OnlyRegularFilesAreHashed) {
  ASSERT_TRUE(base::MkdirAll(dir_ / "folder"));
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    EXPECT_EQ(fileHash(Bg(), dir_ / name).error().Message(), "multiplayer: source must be a regular file");
    EXPECT_EQ(RoomClient(hub_.URL()).UploadFile(Bg(), room_, dir_ / name).error().Message(),
              "multiplayer: source must be a regular file");
  }
  dir_.Write("x.txt", "abc");
  EXPECT_EQ(*fileHash(Bg(), dir_ / "x.txt"), Hash("abc"));
}

TEST_F(TransferTest, InterruptedDownloadResumes) {
  const std::string content = RandomContent(7 * MiB);
  dir_.Write("seven.bin", content);
  Client c = RoomClient(hub_.URL());
  ASSERT_TRUE(c.UploadFile(Bg(), room_, dir_ / "seven.bin"));
  const std::string dest = dir_ / "bound/sub/seven.bin";

  // The hub goes away once two chunks are in.
  Progress progress;
  c.OnBlobDownloadProgress = [&](int64_t done, int64_t total) {
    progress.push_back({done, total});
    if (done == 4 * MiB) hub_.Stop();
  };
  auto cut = c.DownloadFile(Bg(), room_, Hash(content), dest);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(base::Exists(dest));
  EXPECT_EQ(progress, (Progress{{2 * MiB, 7 * MiB}, {4 * MiB, 7 * MiB}}));
  auto parked = StagingEntries();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_TRUE(parked[0].starts_with(downloadKey(c.BaseURL, room_, c.DeviceKey, dest, Hash(content)) +
                                    ".partial-.active-"))
      << parked[0];
  EXPECT_EQ(base::Stat(Staging() + "/" + parked[0])->size, 4 * MiB);
  struct stat st {};
  ASSERT_EQ(::stat(Staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next call goes on from the parked bytes.
  hub_.Start(hub_.Addr());
  progress.clear();
  ASSERT_TRUE(c.DownloadFile(Bg(), room_, Hash(content), dest));
  EXPECT_EQ(progress, (Progress{{6 * MiB, 7 * MiB}, {7 * MiB, 7 * MiB}}));
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_TRUE(StagingEntries().empty());
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TransferTest, MatchingPartialIsPlacedWithoutTheHub) {
  const std::string content = "the whole content";
  const std::string dest = dir_ / "out.txt";
  Client c = RoomClient(hub_.URL());
  const std::string key = downloadKey(c.BaseURL, room_, c.DeviceKey, dest, Hash(content));
  dir_.Write("cache/zar/multiplayer-downloads/" + key + ".partial-.active-old", content);
  hub_.Stop();
  ASSERT_TRUE(c.DownloadFile(Bg(), room_, base::Sha256Hex(content), dest));
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_TRUE(StagingEntries().empty());
}

TEST_F(TransferTest, ChecksumMustBeLowercaseHex) {
  Client c = RoomClient(hub_.URL());
  const std::string hex = base::Sha256Hex("x");
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& bad : {"sha256:" + upper, hex.substr(1), "sha256:sha256:" + hex, " " + hex}) {
    EXPECT_EQ(c.DownloadFile(Bg(), room_, bad, dir_ / "x").error().Message(), "multiplayer: invalid file checksum")
        << bad;
  }
}

TEST_F(TransferTest, DestinationIsReplacedByOneRename) {
  const std::string content = RandomContent(3 * MiB);
  dir_.Write("src.bin", content);
  Client c = RoomClient(hub_.URL());
  ASSERT_TRUE(c.UploadFile(Bg(), room_, dir_ / "src.bin"));
  dir_.Write("bound/file.bin", "old");
  // A second name of the old file keeps the old bytes: the path got a new file.
  ASSERT_EQ(::link((dir_ / "bound/file.bin").c_str(), (dir_ / "bound/old-link").c_str()), 0);
  ASSERT_TRUE(c.DownloadFile(Bg(), room_, Hash(content), dir_ / "bound/file.bin"));
  EXPECT_EQ(ReadFile(dir_ / "bound/file.bin"), content);
  EXPECT_EQ(ReadFile(dir_ / "bound/old-link"), "old");
  EXPECT_EQ(*base::ReadDirNames(dir_ / "bound"), (std::vector<std::string>{"file.bin", "old-link"}));

  // A placement that does not match leaves the destination and no temporary file.
  std::string wrong = "not it";
  size_t at = 0;
  ByteReader reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, wrong.size() - at);
    std::copy_n(wrong.data() + at, k, buf);
    at += k;
    return k;
  };
  auto st = atomicCopyFile(Bg(), dir_ / "bound/file.bin", reader, Hash(content));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "multiplayer: blob hash mismatch");
  EXPECT_EQ(ReadFile(dir_ / "bound/file.bin"), content);
  EXPECT_EQ(*base::ReadDirNames(dir_ / "bound"), (std::vector<std::string>{"file.bin", "old-link"}));
}

ByteReader bytesReader(std::string bytes) {
  return [bytes = std::move(bytes), at = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - at);
    std::copy_n(bytes.data() + at, k, buf);
    at += k;
    return k;
  };
}

std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : base::ReadDirNames(folder).value_or(std::vector<std::string>{})) {
    if (name.find(".zar-mp-tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

TEST(Placements, EachDestinationWaitsForItsOwnFlush) {
  TempDir dir;
  dir.Write("bound/a.txt", "old a");
  auto room = base::Beneath::Open(dir / "bound");
  ASSERT_TRUE(room) << room.error().Message();
  const std::vector<std::string> names = {"a.txt", "sub/b.txt", "c.txt"};
  Placements later;
  std::atomic<int> placed{0};
  for (const std::string& name : names) {
    const std::string content = "new " + name;
    auto tmp = writePlacementAt(Bg(), *room, name, bytesReader(content), Hash(content));
    ASSERT_TRUE(tmp) << tmp.error().Message();
    ASSERT_TRUE(later.Add(Bg(), std::move(*tmp), base::Split(name).second, [&] { ++placed; }));
  }
  // Written, checked and held: nothing is in place yet.
  EXPECT_EQ(ReadFile(dir / "bound/a.txt"), "old a");
  EXPECT_FALSE(base::Exists(dir / "bound/sub/b.txt"));
  EXPECT_FALSE(base::Exists(dir / "bound/c.txt"));

  // One of the three flushes fails: its file keeps what it had, the others are placed.
  base::FailNthFileOpForTest(base::FileOp::Fsync, 2, EIO);
  auto st = later.Place(Bg());
  base::ClearFileFaultsForTest();
  ASSERT_FALSE(st);
  EXPECT_EQ(placed.load(), 2);
  int replaced = 0;
  for (const std::string& name : names) {
    const std::string path = dir / ("bound/" + name);
    if (base::Exists(path) && ReadFile(path) == "new " + name) {
      ++replaced;
    } else if (name == "a.txt") {
      EXPECT_EQ(ReadFile(path), "old a");
    } else {
      EXPECT_FALSE(base::Exists(path)) << name;
    }
  }
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(Temporaries(dir / "bound"), std::vector<std::string>{});
  EXPECT_EQ(Temporaries(dir / "bound/sub"), std::vector<std::string>{});
}

TEST(Placements, ABatchHoldsABoundedNumberOpen) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir / "bound"));
  auto room = base::Beneath::Open(dir / "bound");
  ASSERT_TRUE(room) << room.error().Message();
  Placements later;
  std::atomic<size_t> placed{0};
  for (size_t i = 0; i <= kPlacementsHeld; ++i) {
    const std::string content = std::to_string(i);
    auto tmp = writePlacementAt(Bg(), *room, "f" + content, bytesReader(content), Hash(content));
    ASSERT_TRUE(tmp) << tmp.error().Message();
    ASSERT_TRUE(later.Add(Bg(), std::move(*tmp), "f" + content, [&] { ++placed; }));
  }
  // The one that filled the batch placed those held; the last waits for Place.
  EXPECT_EQ(placed.load(), kPlacementsHeld);
  EXPECT_FALSE(base::Exists(dir / ("bound/f" + std::to_string(kPlacementsHeld))));
  ASSERT_TRUE(later.Place(Bg()));
  EXPECT_EQ(placed.load(), kPlacementsHeld + 1);
  EXPECT_EQ(ReadFile(dir / "bound/f7"), "7");
  EXPECT_EQ(Temporaries(dir / "bound"), std::vector<std::string>{});
}

TEST_F(TransferTest, UnfitChunkAnswers) {
  const std::string content = RandomContent(3 * MiB);
  const std::string hex = base::Sha256Hex(content);
  struct Case {
    std::string range;  // of the second chunk
    int64_t extra;      // bytes beyond the range in its body
    std::string error;
    bool kept;  // the first chunk stays parked for the next attempt
  } cases[] = {
      {"bytes  2097152-3145727/3145728", 0, "multiplayer: invalid download range", false},
      {"bytes 02097152-3145727/3145728", 0, "multiplayer: invalid download range", false},
      {"bytes 2097153-3145727/3145728", 0, "multiplayer: invalid download range", false},
      {"bytes 2097152-3145727/3145729", 0, "multiplayer: invalid download range", false},
      {"bytes 2097152-2097151/3145728", 0, "multiplayer: invalid download range", false},
      {"bytes 2097152-3145728/3145728", 0, "multiplayer: invalid download range", false},
      {"bytes 2097152-3145727/3145728", 1, "multiplayer: invalid download length", true},
  };
  for (const auto& k : cases) {
    ScriptedHub scripted([&](net::ResponseWriter& w, net::Request& r, const std::string&) {
      if (r.Path == "/hub/v1/capabilities") return ScriptedHub::AnswerCapabilities(w);
      w.Headers().Set("Content-Type", "application/octet-stream");
      if (r.Query().Get("offset") == "0") {
        w.Headers().Set("Content-Range", "bytes 0-2097151/3145728");
        w.Headers().Set("Content-Length", std::to_string(2 * MiB));
        w.WriteHeader(206);
        (void)w.Write(std::string_view(content).substr(0, 2 * MiB));
        return;
      }
      std::string body = content.substr(2 * MiB) + std::string(static_cast<size_t>(k.extra), 'x');
      w.Headers().Set("Content-Range", k.range);
      w.Headers().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(206);
      (void)w.Write(body);
    });
    Client c = RoomClient(scripted.URL());
    auto st = c.DownloadFile(Bg(), room_, hex, dir_ / "out.bin");
    ASSERT_FALSE(st) << k.range;
    EXPECT_EQ(st.error().Message(), k.error) << k.range;
    EXPECT_FALSE(base::Exists(dir_ / "out.bin"));
    auto entries = StagingEntries();
    EXPECT_EQ(entries.size(), k.kept ? 1u : 0u) << k.range;
    for (const auto& e : entries) (void)base::RemoveAll(Staging() + "/" + e);
  }
}

TEST_F(TransferTest, StaleStagingIsSwept) {
  const std::string old_partial = Staging() + "/0123.partial-.active-gone";
  const std::string old_active = Staging() + "/.active-gone";
  const std::string fresh_partial = Staging() + "/4567.partial-.active-recent";
  zar::testing::WriteFile(old_partial, "old");
  zar::testing::WriteFile(old_active + "/data", "old");
  zar::testing::WriteFile(fresh_partial, "fresh");
  const time_t day_ago = std::time(nullptr) - 25 * 3600;
  struct timespec times[2] = {{day_ago, 0}, {day_ago, 0}};
  for (const std::string& p : {old_partial, old_active + "/data", old_active}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  const std::string content = "x";
  dir_.Write("x.txt", content);
  Client c = RoomClient(hub_.URL());
  ASSERT_TRUE(c.UploadFile(Bg(), room_, dir_ / "x.txt"));
  ASSERT_TRUE(c.DownloadFile(Bg(), room_, Hash(content), dir_ / "y.txt"));
  EXPECT_EQ(StagingEntries(), (std::vector<std::string>{"4567.partial-.active-recent"}));
}

}  // namespace
}  // namespace zar::multiplayer
