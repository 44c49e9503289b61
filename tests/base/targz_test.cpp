// The tar.gz writer, read back by GNU tar.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../support/tempdir.h"
#include "base/targz.h"

namespace zar::base {
namespace {

using zar::testing::ReadFile;
using zar::testing::TempDir;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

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
  ASSERT_EQ(Shell("cd '" + dir.Path() + "' && mkdir x && tar -xzf a.tgz -C x && echo ok"), "ok\n");
  for (size_t size : sizes) {
    EXPECT_EQ(ReadFile(dir / ("x/f" + std::to_string(size))), std::string(size, static_cast<char>('a' + size % 26)));
  }
  EXPECT_EQ(Shell("TZ=UTC tar -tzvf '" + out + "' f1 | cut -c1-10"), "-rw-r-----\n");
  EXPECT_NE(Shell("TZ=UTC tar -tzvf '" + out + "' f1").find(" 1 2020-01-02 03:04 f1"), std::string::npos);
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
