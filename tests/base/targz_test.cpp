// The tar.gz writer, read back by GNU tar.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../support/shell.h"
#include "../support/tempdir.h"
#include "base/targz.h"

namespace zar::base {
namespace {

using zar::testing::ReadFile;
using zar::testing::ShellOutput;
using zar::testing::TempDir;


TEST(TarGzTest, EntriesOfEverySizeReadBack) {
  TempDir dir;
  const std::string out = dir / "a.tgz";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto tw = TarGzWriter::Open(fd);
  ASSERT_TRUE(tw);
  const size_t sizes[] = {0, 1, 511, 512, 513, 200000};
  for (size_t size : sizes) {
    TarHeader h;
    h.Name = "f" + std::to_string(size);
    h.Mode = 0640;
    h.Size = static_cast<int64_t>(size);
    h.ModTime = 1577934245;
    ASSERT_TRUE((*tw)->WriteHeader(h));
    std::string data(size, static_cast<char>('a' + size % 26));
    // In two writes, so entries need not arrive whole.
    ASSERT_TRUE((*tw)->Write(std::string_view(data).substr(0, size / 3)));
    ASSERT_TRUE((*tw)->Write(std::string_view(data).substr(size / 3)));
  }
  ASSERT_TRUE((*tw)->Close());
  ::close(fd);
  ASSERT_EQ(ShellOutput("cd '" + dir.Path() + "' && mkdir x && tar -xzf a.tgz -C x && echo ok"), "ok\n");
  for (size_t size : sizes) {
    EXPECT_EQ(ReadFile(dir / ("x/f" + std::to_string(size))), std::string(size, static_cast<char>('a' + size % 26)));
  }
  EXPECT_EQ(ShellOutput("TZ=UTC tar -tzvf '" + out + "' f1 | cut -c1-10"), "-rw-r-----\n");
  EXPECT_NE(ShellOutput("TZ=UTC tar -tzvf '" + out + "' f1").find(" 1 2020-01-02 03:04 f1"), std::string::npos);
}

TEST(TarGzTest, EntriesMustBeWrittenWhole) {
  TempDir dir;
  int fd = ::open((dir / "b.tgz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto tw = TarGzWriter::Open(fd);
  ASSERT_TRUE(tw);
  TarHeader h;
  h.Name = "f";
  h.Size = 3;
  ASSERT_TRUE((*tw)->WriteHeader(h));
  EXPECT_FALSE((*tw)->Write("abcd"));
  ASSERT_TRUE((*tw)->Write("ab"));
  EXPECT_EQ((*tw)->Close().error().Message(), "tar: missed writing 1 bytes");
  h.Name = std::string(101, 'n');
  EXPECT_FALSE((*tw)->WriteHeader(h));
  ::close(fd);
}

}  // namespace
}  // namespace zar::base
