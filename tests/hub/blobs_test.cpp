#include "hub/blobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "hub/store.h"
#include "hub_fixture.h"
#include "store_fixture.h"

namespace zar::hub {
namespace {

using testing::Key;

BodyReader blobBody(std::string bytes) {
  return [bytes = std::move(bytes), at = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - at);
    std::copy_n(bytes.data() + at, k, buf);
    at += k;
    return k;
  };
}

TEST(HubBlobNames, HashesAndContentRanges) {
  const std::string bare = base::Sha256Hex("x");
  EXPECT_EQ(validBlobHash(" sha256:" + bare + " ").value_or(""), bare);
  for (const std::string& bad : std::vector<std::string>{"sha256:" + std::string(64, 'A'), bare.substr(1),
                                                         std::string(), "sha256:", bare + "0"}) {
    auto got = validBlobHash(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid blob hash");
  }

  struct Range {
    const char* text;
    bool ok;
    int64_t start, end, total;
  };
  for (const Range& r : std::vector<Range>{
           {"bytes 0-2/5", true, 0, 2, 5},
           {" bytes 3-4/5 ", true, 3, 4, 5},
           {"bytes 0x10-0x11/020", false, 0, 0, 0},  // 020 is octal 16, so the end lies past it
           {"bytes 0-2/*", false, 0, 0, 0},
           {"bytes 0-2", false, 0, 0, 0},
           {"bytes 3-2/5", false, 0, 0, 0},
           {"bytes 0-5/5", false, 0, 0, 0},
           {"bytes -1-2/5", false, 0, 0, 0},
           {"bytes 0-0/0", false, 0, 0, 0},
           {"bytes 0-1/5/5", false, 0, 0, 0},
           {"items 0-1/5", false, 0, 0, 0},
           {"bytes 010-011/0x20", true, 8, 9, 32},
       }) {
    auto got = ParseContentRange(r.text);
    EXPECT_EQ(got.has_value(), r.ok) << r.text;
    if (got && r.ok) {
      EXPECT_EQ(got->Start, r.start) << r.text;
      EXPECT_EQ(got->End, r.end) << r.text;
      EXPECT_EQ(got->Total, r.total) << r.text;
    }
  }
}

class HubBlobs : public testing::StoreTest {
 public:
  const std::string roomA = "room-a", roomB = "room-b";

  Status put(const std::string& room, const std::string& bytes, std::string_view range, std::string hash = {}) {
    if (hash.empty()) hash = base::Sha256Hex(bytesOf(bytes, range));
    return store().PutRoomBlob(ctx_, room, hash, blobBody(bytes), range);
  }
  // The whole blob a chunk belongs to, for naming it in these tests: the chunks of the
  // table below are slices of "hello".
  static std::string bytesOf(const std::string& bytes, std::string_view range) {
    return range.empty() ? bytes : std::string("hello");
  }
  std::string status(const std::string& room, const std::string& hash) {
    auto st = store().RoomBlobStatus(ctx_, room, hash);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    auto text = st ? json::Encode(*st) : Result<std::string>(std::string());
    return text ? *text : std::string();
  }
  int64_t partialSize(const std::string& room, const std::string& hash) {
    auto info = base::Stat(store().roomPartial(room, hash));
    return info ? info->size : -1;
  }
};

TEST_F(HubBlobs, ChunkedUploadResumesAndRestarts) {
  const std::string h = base::Sha256Hex("hello");
  ASSERT_TRUE(put(roomA, "hel", "bytes 0-2/5").has_value());
  EXPECT_EQ(status(roomA, h), R"({"complete":false,"received":3})");

  // A chunk that does not follow the partial file is refused and changes nothing.
  ASSERT_TRUE(put(roomA, "he", "bytes 0-1/5").has_value());
  auto skipped = put(roomA, "lo", "bytes 3-4/5");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().Message(), "blob upload offset changed");
  EXPECT_EQ(partialSize(roomA, h), 2);

  // Starting at 0 again begins from an empty partial file.
  ASSERT_TRUE(put(roomA, "hel", "bytes 0-2/5").has_value());
  EXPECT_EQ(partialSize(roomA, h), 3);
  ASSERT_TRUE(put(roomA, "lo", "bytes 3-4/5").has_value());
  EXPECT_EQ(status(roomA, h), R"({"complete":true,"received":5,"total":5})");
  EXPECT_EQ(partialSize(roomA, h), -1);
  EXPECT_EQ(zar::testing::ReadFile(store().blobPath(h)), "hello");
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomA, "sha256:" + h));
  EXPECT_FALSE(store().HasRoomBlob(ctx_, roomB, h));

  struct stat st {};
  ASSERT_EQ(::stat(store().blobPath(h).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir() + "/blobs/" + h.substr(0, 2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A request for a blob the room has reads no body and succeeds.
  EXPECT_TRUE(store().PutRoomBlob(ctx_, roomA, h, blobBody("anything"), "bytes 9-1/2").has_value());
}

// The room's row is what tells uploaders the blob is there, so it is written only once
// the blob's bytes and its name are flushed: a failed flush of either records nothing,
// and the upload sent again completes.
TEST_F(HubBlobs, ABlobIsRecordedOnlyOnceItsBytesAndNameAreFlushed) {
  for (int nth : {1, 2}) {
    const std::string body = "flushed " + std::to_string(nth);
    const std::string h = base::Sha256Hex(body);
    base::FailNthFileOpForTest(base::FileOp::Fsync, nth, EIO);
    auto failed = put(roomA, body, "");
    base::ClearFileFaultsForTest();
    ASSERT_FALSE(failed.has_value()) << nth;
    EXPECT_NE(failed.error().Message().find("fsync"), std::string::npos) << failed.error().Message();
    EXPECT_FALSE(store().HasRoomBlob(ctx_, roomA, h)) << nth;
    ASSERT_TRUE(put(roomA, body, "").has_value()) << nth;
    EXPECT_TRUE(store().HasRoomBlob(ctx_, roomA, h)) << nth;
    EXPECT_EQ(zar::testing::ReadFile(store().blobPath(h)), body);
    EXPECT_EQ(partialSize(roomA, h), -1);
  }
}

// A blob's folder is made by its first upload; until the folder's own name is flushed
// into blobs/, a power cut can take the folder and every blob recorded in it.
TEST_F(HubBlobs, TheFirstBlobOfAFolderIsRecordedOnlyOnceTheFolderNameIsFlushed) {
  const std::string body = "first of its folder";
  const std::string h = base::Sha256Hex(body);
  // The blob's bytes, its folder, then blobs/ holding the folder's name.
  base::FailNthFileOpForTest(base::FileOp::Fsync, 3, EIO);
  auto failed = put(roomA, body, "");
  base::ClearFileFaultsForTest();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("blobs"), std::string::npos) << failed.error().Message();
  EXPECT_FALSE(store().HasRoomBlob(ctx_, roomA, h));
  // The upload sent again finds the blob in place and still flushes its folders
  // before recording it.
  base::FailNthFileOpForTest(base::FileOp::Fsync, 1, EIO);
  ASSERT_FALSE(put(roomA, body, "").has_value());
  base::ClearFileFaultsForTest();
  EXPECT_FALSE(store().HasRoomBlob(ctx_, roomA, h));
  ASSERT_TRUE(put(roomA, body, "").has_value());
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomA, h));

  // Once flushed, the folder's name is not flushed again for its next blob.
  std::string other;
  for (int i = 0; other.empty(); ++i) {
    const std::string candidate = body + std::to_string(i);
    if (base::Sha256Hex(candidate).substr(0, 2) == h.substr(0, 2)) other = candidate;
  }
  base::FailNthFileOpForTest(base::FileOp::Fsync, 3, EIO);
  auto next = put(roomB, other, "");
  base::ClearFileFaultsForTest();
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomB, base::Sha256Hex(other)));
}

TEST_F(HubBlobs, RefusedUploadsAndWhatTheyLeave) {
  const std::string h = base::Sha256Hex("hello");
  struct Case {
    const char* name;
    std::string body, range;
    const char* want;
    int64_t partial_after;  // -1: no partial file
  };
  const std::vector<Case> cases = {
      {"range without total", "hel", "bytes 0-2/*", "invalid Content-Range", -1},
      {"range without slash", "hel", "bytes 0-2", "invalid Content-Range", -1},
      {"range backwards", "hel", "bytes 3-2/5", "invalid Content-Range", -1},
      {"range past the end", "hello!", "bytes 0-5/5", "invalid Content-Range", -1},
      {"negative start", "hel", "bytes -1-2/5", "invalid Content-Range", -1},
      {"resume without partial", "lo", "bytes 3-4/5", "blob upload offset changed", -1},
      {"short body", "he", "bytes 0-2/5", "body length does not match Content-Range", -1},
      {"wrong bytes", "jello", "", "hub: blob hash mismatch", -1},
      {"wrong last chunk", "xx", "bytes 3-4/5", "hub: blob hash mismatch", -1},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "wrong last chunk") {
      ASSERT_TRUE(put(roomA, "hel", "bytes 0-2/5").has_value());
    }
    auto got = store().PutRoomBlob(ctx_, roomA, h, blobBody(c.body), c.range);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(partialSize(roomA, h), c.partial_after) << c.name;
    EXPECT_FALSE(store().HasBlob(h)) << c.name;
  }
  auto bad = store().PutRoomBlob(ctx_, roomA, "sha256:" + std::string(64, 'A'), blobBody(""), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid blob hash");

  // A body that breaks off leaves what arrived, for a resume.
  BodyReader broken = [sent = false](char* buf, size_t) mutable -> Result<size_t> {
    if (sent) return Fail("connection reset");
    sent = true;
    std::copy_n("hel", 3, buf);
    return size_t{3};
  };
  auto cut = store().PutRoomBlob(ctx_, roomA, h, broken, "bytes 0-4/5");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "connection reset");
  EXPECT_EQ(partialSize(roomA, h), 3);
  EXPECT_EQ(status(roomA, h), R"({"complete":false,"received":3})");
}

TEST_F(HubBlobs, EmptyBlobAndRoomsOfOneBlob) {
  const std::string empty = base::Sha256Hex("");
  ASSERT_TRUE(store().SetQuotaBytes(1).has_value());
  ASSERT_TRUE(store().PutRoomBlob(ctx_, roomA, empty, BodyReader(), "").has_value());
  EXPECT_EQ(status(roomA, empty), R"({"complete":true,"received":0})");
  ASSERT_TRUE(store().SetQuotaBytes(0).has_value());

  // Interleaved chunks of one blob into two rooms collect in two partial files.
  const std::string h = base::Sha256Hex("hello");
  ASSERT_TRUE(put(roomA, "hel", "bytes 0-2/5").has_value());
  ASSERT_TRUE(put(roomB, "he", "bytes 0-1/5").has_value());
  EXPECT_NE(store().roomPartial(roomA, h), store().roomPartial(roomB, h));
  ASSERT_TRUE(put(roomA, "lo", "bytes 3-4/5").has_value());
  ASSERT_TRUE(put(roomB, "llo", "bytes 2-4/5").has_value());
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomA, h));
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomB, h));

  // Room C must send the whole content again even though the file exists; the file stays.
  struct stat before {};
  ASSERT_EQ(::stat(store().blobPath(h).c_str(), &before), 0);
  auto wrong = put("room-c", "jello", "", h);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(store().HasRoomBlob(ctx_, "room-c", h));
  ASSERT_TRUE(put("room-c", "hello", "").has_value());
  EXPECT_TRUE(store().HasRoomBlob(ctx_, "room-c", h));
  struct stat after {};
  ASSERT_EQ(::stat(store().blobPath(h).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(partialSize("room-c", h), -1);

  // A row without its file is no blob: the room must upload again.
  ASSERT_EQ(::unlink(store().blobPath(h).c_str()), 0);
  EXPECT_FALSE(store().HasRoomBlob(ctx_, roomA, h));
  EXPECT_EQ(status(roomA, h), R"({"complete":false,"received":0})");
}

TEST_F(HubBlobs, QuotaCountsFinishedBlobsOnly) {
  ASSERT_TRUE(store().SetQuotaBytes(100).has_value());
  ASSERT_TRUE(put(roomA, std::string(60, 'a'), "").has_value());
  // A partial file counts for nothing.
  ASSERT_TRUE(store()
                  .PutRoomBlob(ctx_, roomA, base::Sha256Hex(std::string(90, 'p')), blobBody(std::string(50, 'p')),
                               "bytes 0-49/90")
                  .has_value());
  EXPECT_EQ(store().BlobBytesOnDisk().value_or(-1), 60);

  auto over = put(roomA, std::string(41, 'b'), "");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrQuotaExceeded));
  EXPECT_EQ(over.error().Message(), "hub: storage quota exceeded");
  EXPECT_EQ(partialSize(roomA, base::Sha256Hex(std::string(41, 'b'))), -1);

  ASSERT_TRUE(put(roomA, std::string(40, 'c'), "").has_value());
  EXPECT_EQ(store().BlobBytesOnDisk().value_or(-1), 100);
  // A blob already on disk needs no room, whatever its size.
  ASSERT_TRUE(put(roomB, std::string(60, 'a'), "").has_value());
}

TEST_F(HubBlobs, ChangesetsNameOnlyBlobsTheirRoomHas) {
  auto room = store().CreateRoom(ctx_, "r", {Member{Key('a'), Key('1')}});
  ASSERT_TRUE(room.has_value());
  const std::string h = base::Sha256Hex("hello");
  ASSERT_TRUE(put(roomA, "hello", "").has_value());
  const std::vector<Operation> ops = {{"delete", "x", "", ""}, {"create", "a.txt", "", "sha256:" + h}};
  auto refused = store().CheckRoomReferences(ctx_, room->ID, ops);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "upload the referenced file to this room first");
  auto invalid = store().CheckRoomReferences(ctx_, room->ID, {{"create", "b", "", "nothex"}});
  EXPECT_FALSE(invalid.has_value());

  ASSERT_TRUE(put(room->ID, "hello", "").has_value());
  EXPECT_TRUE(store().CheckRoomReferences(ctx_, room->ID, ops).has_value());
}

TEST_F(HubBlobs, ConcurrentUploadsAllComplete) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  int64_t want = 0;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) {
    contents.push_back(std::string(1000 + t * 37, static_cast<char>('a' + t)));
    want += static_cast<int64_t>(contents.back().size());
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string& c = contents[t];
        const std::string h = base::Sha256Hex(c);
        const std::string room = "room-" + std::to_string(t);
        // Two chunks each, so the uploads interleave between requests.
        const size_t half = c.size() / 2;
        const std::string total = "/" + std::to_string(c.size());
        if (!store().PutRoomBlob(ctx_, room, h, blobBody(c.substr(0, half)),
                                 "bytes 0-" + std::to_string(half - 1) + total) ||
            !store().PutRoomBlob(ctx_, room, h, blobBody(c.substr(half)),
                                 "bytes " + std::to_string(half) + "-" + std::to_string(c.size() - 1) + total) ||
            !store().HasRoomBlob(ctx_, room, h)) {
          ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store().BlobBytesOnDisk().value_or(-1), want);
}

TEST_F(HubBlobs, AnUploadWhoseBodyIsSlowHoldsBackNoOtherBlob) {
  // The first upload's body stops half way until released, as a slow client's would.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, released = false;
  BodyReader stalled = [&, step = 0](char* buf, size_t) mutable -> Result<size_t> {
    if (step++ == 0) {
      std::copy_n("hel", 3, buf);
      return size_t{3};
    }
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    if (step == 2) {
      std::copy_n("lo", 2, buf);
      return size_t{2};
    }
    return size_t{0};
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  const std::string h = base::Sha256Hex("hello");
  auto slow = std::async(std::launch::async, [&] { return store().PutRoomBlob(ctx_, roomA, h, stalled, ""); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }

  auto other = std::async(std::launch::async, [&] { return put(roomB, "another blob", ""); });
  const bool finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release();
  ASSERT_TRUE(finished) << "an upload of another blob waited for a body still arriving";
  EXPECT_TRUE(other.get().has_value());
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomB, base::Sha256Hex("another blob")));

  ASSERT_TRUE(slow.get().has_value());
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomA, h));
  EXPECT_EQ(zar::testing::ReadFile(store().blobPath(h)), "hello");
}

TEST_F(HubBlobs, UploadsOfOneBlobIntoOneRoomAtOnceLeaveItWhole) {
  const std::string c(100000, 'z');
  const std::string h = base::Sha256Hex(c);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (!put(roomA, c, "")) ++failures;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store().HasRoomBlob(ctx_, roomA, h));
  EXPECT_EQ(zar::testing::ReadFile(store().blobPath(h)), c);
  EXPECT_EQ(partialSize(roomA, h), -1);
}

}  // namespace
}  // namespace zar::hub
