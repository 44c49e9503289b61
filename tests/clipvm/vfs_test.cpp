#include "clipvm/vfs/fs.h"

#include <gtest/gtest.h>

namespace vfs = zar::clipvm::vfs;
using zar::wasm::Errno;
using zar::wasm::FileType;

namespace {

struct Fixture {
  std::shared_ptr<zar::wasm::MemFs> root = std::make_shared<zar::wasm::MemFs>();
  bool random_fails = false;
  vfs::FS fs{root, [this](std::span<uint8_t> buf) {
               if (random_fails) return false;
               std::fill(buf.begin(), buf.end(), uint8_t(7));
               return true;
             }};

  std::unique_ptr<zar::wasm::File> Open(std::string_view path, bool write = false, Errno* e = nullptr) {
    zar::wasm::OpenFlags f;
    f.write = write;
    f.create = write;
    std::unique_ptr<zar::wasm::File> out;
    Errno got = fs.Open(path, f, &out);
    if (e) *e = got;
    return out;
  }
};

TEST(ClipvmVfs, Routing) {
  Fixture fx;
  ASSERT_TRUE(fx.root->WriteFile("tmpfile", "caller"));
  ASSERT_TRUE(fx.root->WriteFile("dev/other", "caller's dev"));
  struct Case {
    std::string path;
    std::string want;  // "null", "rand", "root", "tmp"
  };
  for (const Case& c : {Case{"/dev/null", "null"}, Case{"dev/null", "null"}, Case{"./dev/../dev/null", "null"},
                        Case{"tmp/../dev/null", "null"}, Case{"//dev//urandom", "rand"}, Case{"/dev/random", "rand"},
                        Case{"/dev/other", "root"}, Case{"/tmpfile", "root"}, Case{"/tmp/x", "tmp"},
                        Case{"tmp/a/../y", "tmp"}, Case{"../../tmp/z", "tmp"}}) {
    zar::wasm::FileStat st;
    Errno e = fx.fs.Stat(c.path, true, &st);
    if (c.want == "null" || c.want == "rand") {
      ASSERT_EQ(e, Errno::Success) << c.path;
      EXPECT_EQ(st.type, FileType::CharacterDevice) << c.path;
      EXPECT_EQ(st.mode, c.want == "null" ? 0666u : 0444u) << c.path;
      EXPECT_EQ(st.size, 0u);
      EXPECT_NE(fx.Open(c.path), nullptr) << c.path;
    } else if (c.want == "root") {
      ASSERT_EQ(e, Errno::Success) << c.path;
      EXPECT_EQ(st.type, FileType::RegularFile) << c.path;
    } else {
      // Written through the file system, the file lands in the scratch tree only.
      EXPECT_EQ(e, Errno::NoEnt) << c.path;
      auto f = fx.Open(c.path, true);
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_EQ(fx.fs.Stat(c.path, true, &st), Errno::Success) << c.path;
      EXPECT_FALSE(fx.root->ReadFile("tmp/x").has_value()) << c.path;
    }
  }
  zar::wasm::FileStat st;
  ASSERT_EQ(fx.fs.Stat("/tmp", true, &st), Errno::Success);
  EXPECT_EQ(st.type, FileType::Directory);
  ASSERT_EQ(fx.fs.Stat("/tmpfile", true, &st), Errno::Success);
  EXPECT_EQ(st.dev, 0u);
  EXPECT_EQ(st.ino, 0u);
  EXPECT_EQ(st.nlink, 1u);
  EXPECT_EQ(st.size, 6u);
  EXPECT_EQ(st.atim, st.mtim);
  EXPECT_EQ(st.ctim, st.mtim);
}

TEST(ClipvmVfs, ErrorNumbersAndDevices) {
  Fixture fx;
  ASSERT_TRUE(fx.root->WriteFile("file", "0123456789"));
  ASSERT_TRUE(fx.root->MkdirAll("dir"));
  auto file = fx.Open("file");
  auto null = fx.Open("/dev/null");
  auto rand = fx.Open("/dev/urandom");
  ASSERT_TRUE(file && null && rand);
  std::vector<uint8_t> buf(4096);
  std::vector<uint8_t> ten(10, 1);
  size_t n = 99;
  uint64_t pos = 99;

  struct Case {
    const char* name;
    Errno got;
    Errno want;
  };
  std::string link_target;
  const std::vector<Case> cases = {
      {"unlink of a directory", fx.fs.Unlink("dir"), Errno::IsDir},
      {"rmdir of a file", fx.fs.Rmdir("file"), Errno::NotDir},
      {"unlink of a missing file", fx.fs.Unlink("nope"), Errno::NoEnt},
      {"symlink", fx.fs.Symlink("file", "l"), Errno::NoSys},
      {"link", fx.fs.Link("file", "l"), Errno::NoSys},
      {"readlink", fx.fs.Readlink("file", &link_target), Errno::NoSys},
      {"utimens", fx.fs.Utimens("file", 0, 0), Errno::NoSys},
      {"seek whence 3", file->Seek(0, 3, &pos), Errno::Inval},
      {"readdir of a file", file->Readdir(nullptr), Errno::NoSys},
      {"readdir of the null device", null->Readdir(nullptr), Errno::NoSys},
      {"readdir of the random device", rand->Readdir(nullptr), Errno::NoSys},
      {"set append", file->SetAppend(true), Errno::NoSys},
      {"truncate of the random device", rand->Truncate(0), Errno::NoSys},
      {"truncate of the null device", null->Truncate(0), Errno::Success},
      {"sync of the random device", rand->Sync(), Errno::Success},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  std::unique_ptr<zar::wasm::File> dir;
  zar::wasm::OpenFlags df;
  ASSERT_EQ(fx.fs.Open("dir", df, &dir), Errno::Success);
  EXPECT_EQ(dir->Readdir(nullptr), Errno::NoSys);
  EXPECT_TRUE(dir->IsDir());

  EXPECT_EQ(rand->Read(buf, &n), Errno::Success);
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(buf[4095], 7);
  EXPECT_EQ(null->Read(buf, &n), Errno::Success);
  EXPECT_EQ(n, 0u);
  for (auto* dev : {null.get(), rand.get()}) {
    EXPECT_EQ(dev->Write(ten, &n), Errno::Success);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(dev->Seek(5, 0, &pos), Errno::Success);
    EXPECT_EQ(pos, 0u);
  }
  EXPECT_EQ(file->Read(std::span<uint8_t>(), &n), Errno::Success);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(file->Seek(-3, 2, &pos), Errno::Success);
  EXPECT_EQ(file->Read(buf, &n), Errno::Success);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "789");
  EXPECT_EQ(file->Read(buf, &n), Errno::Success);
  EXPECT_EQ(n, 0u);  // end of file: no bytes, no error

  fx.random_fails = true;
  EXPECT_EQ(rand->Read(buf, &n), Errno::Io);
  EXPECT_EQ(n, 0u);

  EXPECT_EQ(fx.fs.Unlink("file"), Errno::Success);
  EXPECT_EQ(fx.fs.Rmdir("dir"), Errno::Success);
}

TEST(ClipvmVfs, RenameStaysInTheSourceTree) {
  Fixture fx;
  { auto f = fx.Open("/tmp/scratch", true); }
  EXPECT_EQ(fx.fs.Rename("/tmp/scratch", "/kept"), Errno::Success);
  EXPECT_FALSE(fx.root->ReadFile("kept").has_value());
  ASSERT_TRUE(fx.root->WriteFile("mine", "m"));
  ASSERT_TRUE(fx.root->MkdirAll("tmp"));
  EXPECT_EQ(fx.fs.Rename("/mine", "/tmp/gone"), Errno::Success);
  EXPECT_TRUE(fx.root->ReadFile("tmp/gone").has_value());
}

}  // namespace
