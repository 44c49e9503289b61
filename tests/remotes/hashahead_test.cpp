// The reader that hashes a file on a thread beside its upload: it yields the file's
// bytes in order and their MD5 for any size and read pattern, starts over on Rewind,
// and gives no digest for a pass that did not send exactly the whole file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/hash.h"
#include "remotes/transfer.h"

namespace zar::remotes {
namespace {

std::string patterned(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Reads r to its end in reads of step bytes.
std::string drain(Reader& r, size_t step) {
  std::string out, buf(step, '\0');
  for (;;) {
    auto got = r.Read(buf.data(), step);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (!got || *got == 0) return out;
    out.append(buf.data(), *got);
  }
}

TEST(HashAheadReader, YieldsTheFileAndItsMd5ForAnySizeAndReadPattern) {
  testing::TempDir dir;
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t size, step;
  };
  // Empty, inside one buffer, on and beside a buffer's edge, more buffers than the
  // read-ahead holds, reads smaller and larger than a buffer.
  for (const Case c : std::vector<Case>{{0, 4096},
                                         {1, 4096},
                                         {kMiB - 1, 65536},
                                         {kMiB, 1000},
                                         {kMiB + 1, 3 * kMiB},
                                         {11 * kMiB + 17, 65536},
                                         {11 * kMiB + 17, 5 * kMiB}}) {
    const std::string bytes = patterned(c.size);
    dir.Write("f", bytes);
    auto file = FileReader::Open(dir / "f");
    ASSERT_TRUE(file.has_value());
    HashAheadReader r(*file);
    EXPECT_EQ(drain(r, c.step), bytes) << c.size << " in " << c.step;
    EXPECT_EQ(r.SentMD5(static_cast<int64_t>(c.size)), base::Md5Hex(bytes)) << c.size;
    // Asked twice, the same digest.
    EXPECT_EQ(r.SentMD5(static_cast<int64_t>(c.size)), base::Md5Hex(bytes)) << c.size;
    EXPECT_EQ(r.Tell(), static_cast<int64_t>(c.size));
  }
}

TEST(HashAheadReader, RewindStartsOverAndPartialOrOffsetPassesHaveNoDigest) {
  testing::TempDir dir;
  const std::string bytes = patterned((size_t{9} << 20) + 5);
  const auto size = static_cast<int64_t>(bytes.size());
  dir.Write("f", bytes);

  {
    // Part of the file, then back to the start: the second pass is whole.
    auto file = FileReader::Open(dir / "f");
    ASSERT_TRUE(file.has_value());
    HashAheadReader r(*file);
    std::string part(3 << 20, '\0');
    for (size_t have = 0; have < part.size();) {
      auto got = r.Read(part.data() + have, part.size() - have);
      ASSERT_TRUE(got.has_value() && *got > 0);
      have += *got;
    }
    EXPECT_EQ(part, bytes.substr(0, part.size()));
    EXPECT_EQ(r.Tell(), static_cast<int64_t>(part.size()));
    EXPECT_EQ(r.SentMD5(size), std::nullopt);
    ASSERT_TRUE(r.Rewind().has_value());
    EXPECT_EQ(r.Tell(), 0);
    EXPECT_EQ(drain(r, 65536), bytes);
    EXPECT_EQ(r.SentMD5(size), base::Md5Hex(bytes));
    // Another size than the one sent is not vouched for.
    EXPECT_EQ(r.SentMD5(size - 1), std::nullopt);
  }
  {
    // Abandoned part-way with the read-ahead full: going away does not wait on it.
    auto file = FileReader::Open(dir / "f");
    ASSERT_TRUE(file.has_value());
    HashAheadReader r(*file);
    char one = 0;
    ASSERT_EQ(r.Read(&one, 1), size_t{1});
    EXPECT_EQ(one, bytes[0]);
  }
  {
    // Bytes read at offsets are sent past the digest.
    auto file = FileReader::Open(dir / "f");
    ASSERT_TRUE(file.has_value());
    HashAheadReader r(*file);
    std::string at(10, '\0');
    ASSERT_EQ(r.ReadAt(at.data(), at.size(), 100), at.size());
    EXPECT_EQ(at, bytes.substr(100, 10));
    EXPECT_EQ(drain(r, 65536), bytes);
    EXPECT_EQ(r.SentMD5(size), std::nullopt);
  }
}

}  // namespace
}  // namespace zar::remotes
