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

// Every entry of the archive at path as "<type> <mode> <name> <size> <data>" lines.
std::string readAll(const std::string& path, std::string* error = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  std::string out;
  auto tr = TarGzReader::Open(fd);
  if (!tr) {
    if (error) *error = tr.error().Message();
    ::close(fd);
    return out;
  }
  for (;;) {
    auto h = (*tr)->Next();
    if (!h) {
      if (error) *error = h.error().Message();
      break;
    }
    if (!*h) break;
    std::string data;
    char buf[1000];
    for (;;) {
      auto n = (*tr)->Read(buf, sizeof buf);
      if (!n) {
        if (error) *error = n.error().Message();
        ::close(fd);
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", (*h)->Mode);
    out += std::string(1, (*h)->Typeflag) + " " + mode + " " + (*h)->Name + " " + std::to_string((*h)->Size) + " " +
           (data.size() > 20 ? std::to_string(data.size()) + "B" : data) + "\n";
  }
  ::close(fd);
  return out;
}

TEST(TarGzTest, ReadsWhatGnuTarWrites) {
  TempDir dir;
  const std::string long_name = std::string(70, 'd') + "/" + std::string(120, 'f');
  ASSERT_EQ(ShellOutput("cd '" + dir.Path() + "' && mkdir -p t/sub t/" + std::string(70, 'd') +
                        " && printf abc > t/sub/a && chmod 0640 t/sub/a && head -c 5000 /dev/zero > t/" + long_name +
                        " && ln -s a t/sub/l && mkfifo t/p && "
                        "tar --sort=name -czf gnu.tgz -C t . && tar --format=posix --sort=name -czf pax.tgz -C t . "
                        "&& echo ok"),
            "ok\n");
  const std::string want = "5 0755 ./ 0 \n5 0755 ./" + std::string(70, 'd') + "/ 0 \n0 0644 ./" + long_name +
                           " 5000 5000B\n6 0644 ./p 0 \n5 0755 ./sub/ 0 \n0 0640 ./sub/a 3 abc\n2 0777 ./sub/l 0 \n";
  for (const char* name : {"gnu.tgz", "pax.tgz"}) {
    SCOPED_TRACE(name);
    std::string err;
    std::string got = readAll(dir / name, &err);
    EXPECT_EQ(err, "");
    // The umask of the machine decides the folders' and the fifo's modes; compare the rest.
    EXPECT_EQ(got.size(), want.size()) << got;
    EXPECT_NE(got.find("0 0640 ./sub/a 3 abc\n"), std::string::npos) << got;
    EXPECT_NE(got.find(" ./" + long_name + " 5000 5000B\n"), std::string::npos) << got;
    EXPECT_NE(got.find("2 0777 ./sub/l 0 \n"), std::string::npos) << got;
    EXPECT_NE(got.find("6 0"), std::string::npos) << got;
  }
}

TEST(TarGzTest, LongNamesRoundTripThroughGnuTar) {
  TempDir dir;
  const std::string name = "blobs/ab/" + std::string(64, 'a') + "." + std::string(64, 'b') + ".partial";
  const std::string out = dir / "long.tgz";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto tw = TarGzWriter::Open(fd);
  ASSERT_TRUE(tw);
  TarHeader folder;
  folder.Name = "blobs/ab/";
  folder.Mode = 0755;
  folder.Typeflag = '5';
  ASSERT_TRUE((*tw)->WriteHeader(folder));
  TarHeader h;
  h.Name = name;
  h.Mode = 0600;
  h.Size = 4;
  ASSERT_TRUE((*tw)->WriteHeader(h));
  ASSERT_TRUE((*tw)->Write("half"));
  ASSERT_TRUE((*tw)->Close());
  ::close(fd);
  EXPECT_EQ(ShellOutput("tar -tzf '" + out + "'"), "blobs/ab/\n" + name + "\n");
  EXPECT_EQ(readAll(out), "5 0755 blobs/ab/ 0 \n0 0600 " + name + " 4 half\n");
}

TEST(TarGzTest, DamagedStreamsAreErrors) {
  TempDir dir;
  ASSERT_EQ(ShellOutput("cd '" + dir.Path() + "' && head -c 300000 /dev/urandom > big && tar -czf a.tgz big && "
                        "head -c 1000 a.tgz > cut.tgz && echo notgzip > plain.tgz && : > empty.tgz && echo ok"),
            "ok\n");
  struct Case {
    const char* file;
    const char* error;
  };
  for (const Case& c : {Case{"cut.tgz", "unexpected EOF"}, Case{"plain.tgz", "gzip: invalid header"},
                        Case{"empty.tgz", "EOF"}}) {
    SCOPED_TRACE(c.file);
    std::string err;
    readAll(dir / c.file, &err);
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
}  // namespace zar::base
