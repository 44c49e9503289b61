#include "clipvm/vfs/fs.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace zar::clipvm::vfs {
namespace {

using wasm::Errno;
using wasm::FileStat;

constexpr std::string_view kTmpPrefix = "/tmp";

bool osRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Status records made here carry no device, inode or link count of their own.
FileStat statFromInfo(const FileStat& info) {
  FileStat st;
  st.type = info.type;
  st.mode = info.mode;
  st.nlink = 1;
  st.size = info.size;
  st.atim = st.mtim = st.ctim = info.mtim;
  return st;
}

FileStat deviceStat(uint32_t perm) {
  FileStat st;
  st.type = wasm::FileType::CharacterDevice;
  st.mode = perm;
  st.nlink = 1;
  return st;
}

enum class Device { None, Null, Random };

Device deviceFor(const std::string& clean) {
  if (clean == "/dev/null") return Device::Null;
  if (clean == "/dev/urandom" || clean == "/dev/random") return Device::Random;
  return Device::None;
}

class file final : public wasm::File {
 public:
  explicit file(std::unique_ptr<wasm::File> f) : f_(std::move(f)) {}

  Errno Read(std::span<uint8_t> buf, size_t* n) override {
    *n = 0;
    return buf.empty() ? Errno::Success : f_->Read(buf, n);
  }
  Errno Pread(std::span<uint8_t> buf, uint64_t off, size_t* n) override {
    *n = 0;
    return buf.empty() ? Errno::Success : f_->Pread(buf, off, n);
  }
  Errno Write(std::span<const uint8_t> buf, size_t* n) override {
    *n = 0;
    return buf.empty() ? Errno::Success : f_->Write(buf, n);
  }
  Errno Pwrite(std::span<const uint8_t> buf, uint64_t off, size_t* n) override {
    *n = 0;
    return buf.empty() ? Errno::Success : f_->Pwrite(buf, off, n);
  }
  Errno Seek(int64_t off, int whence, uint64_t* pos) override {
    if (whence < 0 || whence > 2) return Errno::Inval;
    return f_->Seek(off, whence, pos);
  }
  Errno Truncate(uint64_t size) override { return f_->Truncate(size); }
  Errno Sync() override { return f_->Sync(); }
  Errno Stat(FileStat* out) override {
    FileStat info;
    Errno e = f_->Stat(&info);
    if (e == Errno::Success) *out = statFromInfo(info);
    return e;
  }
  bool IsDir() const override { return f_->IsDir(); }
  // Directories cannot be listed through this file system.
  Errno Readdir(std::vector<wasm::DirEntry>*) override { return Errno::NoSys; }
  Errno SetAppend(bool) override { return Errno::NoSys; }
  Errno Close() override { return f_->Close(); }
  std::span<const uint8_t> InPlace() const override { return f_->InPlace(); }
  void DoneBefore(uint64_t off) override { f_->DoneBefore(off); }

 private:
  std::unique_ptr<wasm::File> f_;
};

class nullFile final : public wasm::File {
 public:
  Errno Read(std::span<uint8_t>, size_t* n) override {
    *n = 0;
    return Errno::Success;
  }
  Errno Pread(std::span<uint8_t>, uint64_t, size_t* n) override {
    *n = 0;
    return Errno::Success;
  }
  Errno Write(std::span<const uint8_t> buf, size_t* n) override {
    *n = buf.size();
    return Errno::Success;
  }
  Errno Pwrite(std::span<const uint8_t> buf, uint64_t, size_t* n) override {
    *n = buf.size();
    return Errno::Success;
  }
  Errno Seek(int64_t, int, uint64_t* pos) override {
    *pos = 0;
    return Errno::Success;
  }
  Errno Truncate(uint64_t) override { return Errno::Success; }
  Errno Sync() override { return Errno::Success; }
  Errno Stat(FileStat* out) override {
    *out = deviceStat(0666);
    return Errno::Success;
  }
  Errno Readdir(std::vector<wasm::DirEntry>*) override { return Errno::NoSys; }
  Errno SetAppend(bool) override { return Errno::NoSys; }
};

class randFile final : public wasm::File {
 public:
  explicit randFile(RandomSource source) : source_(std::move(source)) {}

  Errno Read(std::span<uint8_t> buf, size_t* n) override {
    *n = 0;
    if (!source_(buf)) return Errno::Io;
    *n = buf.size();
    return Errno::Success;
  }
  Errno Pread(std::span<uint8_t> buf, uint64_t, size_t* n) override { return Read(buf, n); }
  Errno Write(std::span<const uint8_t> buf, size_t* n) override {
    *n = buf.size();
    return Errno::Success;
  }
  Errno Pwrite(std::span<const uint8_t> buf, uint64_t, size_t* n) override {
    *n = buf.size();
    return Errno::Success;
  }
  Errno Seek(int64_t, int, uint64_t* pos) override {
    *pos = 0;
    return Errno::Success;
  }
  Errno Sync() override { return Errno::Success; }
  Errno Stat(FileStat* out) override {
    *out = deviceStat(0444);
    return Errno::Success;
  }
  Errno Readdir(std::vector<wasm::DirEntry>*) override { return Errno::NoSys; }
  Errno SetAppend(bool) override { return Errno::NoSys; }

 private:
  RandomSource source_;
};

}  // namespace

std::string cleanAbs(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

FS::FS(std::shared_ptr<wasm::FileSystem> root, RandomSource random)
    : root_(std::move(root)), random_(random ? std::move(random) : osRandom) {
  // The scratch tree is addressed with the same paths as the module uses, so "/tmp"
  // itself must exist in it for files below it to be created.
  auto tmp = std::make_shared<wasm::MemFs>();
  (void)tmp->MkdirAll(kTmpPrefix.substr(1));
  tmp_ = std::move(tmp);
}

// The tree gets the cleaned path rather than the raw one, so the entry looked up is
// always the one the routing decision was made for ("a/../tmp/x" is the scratch
// tree's "tmp/x", never a folder named ".." of the caller's tree).
FS::Route FS::backendFor(std::string_view path) const {
  std::string clean = cleanAbs(path);
  bool tmp = clean == kTmpPrefix || (clean.starts_with(kTmpPrefix) && clean[kTmpPrefix.size()] == '/');
  std::string rel = clean == "/" ? "." : clean.substr(1);
  return Route{tmp ? tmp_.get() : root_.get(), std::move(rel)};
}

Errno FS::Open(std::string_view path, const wasm::OpenFlags& flags, std::unique_ptr<wasm::File>* out) {
  switch (deviceFor(cleanAbs(path))) {
    case Device::Null: *out = std::make_unique<nullFile>(); return Errno::Success;
    case Device::Random: *out = std::make_unique<randFile>(random_); return Errno::Success;
    case Device::None: break;
  }
  Route r = backendFor(path);
  wasm::OpenFlags f;
  f.read = flags.read;
  f.write = flags.write;
  f.append = flags.append;
  f.create = flags.create;
  f.exclusive = flags.exclusive;
  f.truncate = flags.truncate;
  f.sync = flags.sync;
  f.perm = flags.perm;
  std::unique_ptr<wasm::File> opened;
  Errno e = r.tree->Open(r.path, f, &opened);
  if (e != Errno::Success) return e;
  *out = std::make_unique<file>(std::move(opened));
  return Errno::Success;
}

Errno FS::Stat(std::string_view path, bool follow, FileStat* out) {
  switch (deviceFor(cleanAbs(path))) {
    case Device::Null: *out = deviceStat(0666); return Errno::Success;
    case Device::Random: *out = deviceStat(0444); return Errno::Success;
    case Device::None: break;
  }
  Route r = backendFor(path);
  FileStat info;
  Errno e = r.tree->Stat(r.path, follow, &info);
  if (e == Errno::Success) *out = statFromInfo(info);
  return e;
}

Errno FS::Mkdir(std::string_view path, uint32_t perm) {
  Route r = backendFor(path);
  return r.tree->Mkdir(r.path, perm);
}

Errno FS::Rename(std::string_view from, std::string_view to) {
  Route src = backendFor(from);
  Route dst = backendFor(to);
  return src.tree->Rename(src.path, dst.path);
}

Errno FS::Unlink(std::string_view path) {
  Route r = backendFor(path);
  FileStat st;
  if (Errno e = r.tree->Stat(r.path, false, &st); e != Errno::Success) return e;
  if (st.type == wasm::FileType::Directory) return Errno::IsDir;
  return r.tree->Unlink(r.path);
}

Errno FS::Rmdir(std::string_view path) {
  Route r = backendFor(path);
  FileStat st;
  if (Errno e = r.tree->Stat(r.path, false, &st); e != Errno::Success) return e;
  if (st.type != wasm::FileType::Directory) return Errno::NotDir;
  return r.tree->Rmdir(r.path);
}

}  // namespace zar::clipvm::vfs
