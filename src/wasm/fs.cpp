#include "wasm/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fsutil.h"
#include "base/oserror.h"

namespace zar::wasm {

Errno ErrnoFromPosix(int e) {
  switch (e) {
    case 0: return Errno::Success;
    case E2BIG: return Errno::TooBig;
    case EACCES: return Errno::Acces;
    case EAGAIN: return Errno::Again;
    case EBADF: return Errno::Badf;
    case EEXIST: return Errno::Exist;
    case EFAULT: return Errno::Fault;
    case EFBIG: return Errno::Fbig;
    case EINTR: return Errno::Intr;
    case EINVAL: return Errno::Inval;
    case EISDIR: return Errno::IsDir;
    case ELOOP: return Errno::Loop;
    case EMFILE: return Errno::Mfile;
    case ENAMETOOLONG: return Errno::NameTooLong;
    case ENOENT: return Errno::NoEnt;
    case ENOMEM: return Errno::NoMem;
    case ENOSPC: return Errno::NoSpc;
    case ENOSYS: return Errno::NoSys;
    case ENOTDIR: return Errno::NotDir;
    case ENOTEMPTY: return Errno::NotEmpty;
    case EOPNOTSUPP: return Errno::NotSup;
    case EOVERFLOW: return Errno::Overflow;
    case EPERM: return Errno::Perm;
    case EPIPE: return Errno::Pipe;
    case EROFS: return Errno::Rofs;
    case ESPIPE: return Errno::Spipe;
    case EXDEV: return Errno::Xdev;
    default: return Errno::Io;
  }
}

Errno File::Read(std::span<uint8_t>, size_t*) { return Errno::NoSys; }
Errno File::Pread(std::span<uint8_t>, uint64_t, size_t*) { return Errno::NoSys; }
Errno File::Write(std::span<const uint8_t>, size_t*) { return Errno::NoSys; }
Errno File::Pwrite(std::span<const uint8_t>, uint64_t, size_t*) { return Errno::NoSys; }
Errno File::Seek(int64_t, int, uint64_t*) { return Errno::NoSys; }
Errno File::Truncate(uint64_t) { return Errno::NoSys; }
Errno File::Sync() { return Errno::NoSys; }
Errno File::Stat(FileStat*) { return Errno::NoSys; }
Errno File::Readdir(std::vector<DirEntry>*) { return Errno::NoSys; }
Errno File::SetAppend(bool) { return Errno::NoSys; }

Errno FileSystem::Stat(std::string_view, bool, FileStat*) { return Errno::NoSys; }
Errno FileSystem::Mkdir(std::string_view, uint32_t) { return Errno::NoSys; }
Errno FileSystem::Rename(std::string_view, std::string_view) { return Errno::NoSys; }
Errno FileSystem::Unlink(std::string_view) { return Errno::NoSys; }
Errno FileSystem::Rmdir(std::string_view) { return Errno::NoSys; }

namespace {

uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// ---- host folders ----

FileStat StatFrom(const struct stat& st) {
  FileStat out;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: out.type = FileType::RegularFile; break;
    case S_IFDIR: out.type = FileType::Directory; break;
    case S_IFLNK: out.type = FileType::SymbolicLink; break;
    case S_IFCHR: out.type = FileType::CharacterDevice; break;
    case S_IFBLK: out.type = FileType::BlockDevice; break;
    case S_IFSOCK: out.type = FileType::SocketStream; break;
    default: out.type = FileType::Unknown; break;
  }
  out.mode = st.st_mode & 07777;
  out.nlink = st.st_nlink;
  out.size = static_cast<uint64_t>(st.st_size);
  auto ns = [](const struct timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  };
  out.atim = ns(st.st_atim);
  out.mtim = ns(st.st_mtim);
  out.ctim = ns(st.st_ctim);
  return out;
}

class HostFile : public File {
 public:
  HostFile(int fd, bool dir) : fd_(fd), dir_(dir) {}
  ~HostFile() override { Close(); }

  Errno Read(std::span<uint8_t> buf, size_t* n) override {
    return Done(::read(fd_, buf.data(), buf.size()), n);
  }
  Errno Pread(std::span<uint8_t> buf, uint64_t off, size_t* n) override {
    return Done(::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off)), n);
  }
  Errno Write(std::span<const uint8_t> buf, size_t* n) override {
    return Done(::write(fd_, buf.data(), buf.size()), n);
  }
  Errno Pwrite(std::span<const uint8_t> buf, uint64_t off, size_t* n) override {
    return Done(::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(off)), n);
  }
  Errno Seek(int64_t off, int whence, uint64_t* pos) override {
    if (whence < 0 || whence > 2) return Errno::Inval;
    off_t r = ::lseek(fd_, off, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) return ErrnoFromPosix(errno);
    *pos = static_cast<uint64_t>(r);
    return Errno::Success;
  }
  Errno Truncate(uint64_t size) override {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? Errno::Success : ErrnoFromPosix(errno);
  }
  Errno Sync() override { return ::fsync(fd_) == 0 ? Errno::Success : ErrnoFromPosix(errno); }
  Errno Stat(FileStat* out) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoFromPosix(errno);
    *out = StatFrom(st);
    return Errno::Success;
  }
  bool IsDir() const override { return dir_; }
  Errno Readdir(std::vector<DirEntry>* out) override {
    if (!dir_) return Errno::NotDir;
    int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return ErrnoFromPosix(errno);
    DIR* d = ::fdopendir(dup);
    if (!d) {
      int e = errno;
      ::close(dup);
      return ErrnoFromPosix(e);
    }
    out->clear();
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry de{name, e->d_ino, FileType::Unknown};
      switch (e->d_type) {
        case DT_REG: de.type = FileType::RegularFile; break;
        case DT_DIR: de.type = FileType::Directory; break;
        case DT_LNK: de.type = FileType::SymbolicLink; break;
        case DT_CHR: de.type = FileType::CharacterDevice; break;
        case DT_BLK: de.type = FileType::BlockDevice; break;
        default: break;
      }
      out->push_back(std::move(de));
    }
    ::closedir(d);
    std::sort(out->begin(), out->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return Errno::Success;
  }
  Errno SetAppend(bool append) override {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl < 0) return ErrnoFromPosix(errno);
    fl = append ? (fl | O_APPEND) : (fl & ~O_APPEND);
    return ::fcntl(fd_, F_SETFL, fl) == 0 ? Errno::Success : ErrnoFromPosix(errno);
  }
  Errno Close() override {
    if (fd_ < 0) return Errno::Success;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? Errno::Success : ErrnoFromPosix(errno);
  }

 private:
  static Errno Done(ssize_t r, size_t* n) {
    if (r < 0) return ErrnoFromPosix(errno);
    *n = static_cast<size_t>(r);
    return Errno::Success;
  }
  int fd_;
  bool dir_;
};

class HostDir : public FileSystem {
 public:
  HostDir(int root, bool read_only) : root_(root), read_only_(read_only) {}
  ~HostDir() override { ::close(root_); }

  Errno Open(std::string_view path, const OpenFlags& f, std::unique_ptr<File>* out) override {
    if (read_only_ && (f.write || f.create || f.truncate || f.append)) return Errno::Rofs;
    int flags = O_CLOEXEC;
    if (f.read && f.write) flags |= O_RDWR;
    else if (f.write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (f.create) flags |= O_CREAT;
    if (f.exclusive) flags |= O_EXCL;
    if (f.truncate) flags |= O_TRUNC;
    if (f.append) flags |= O_APPEND;
    if (f.directory) flags |= O_DIRECTORY;
    if (f.sync) flags |= O_SYNC;
    Errno e = Errno::Success;
    int fd = Beneath(path, flags, f.perm & 0777, &e);
    if (fd < 0) return e;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      e = ErrnoFromPosix(errno);
      ::close(fd);
      return e;
    }
    *out = std::make_unique<HostFile>(fd, S_ISDIR(st.st_mode));
    return Errno::Success;
  }

  Errno Stat(std::string_view path, bool follow, FileStat* out) override {
    struct stat st;
    if (follow) {
      Errno e = Errno::Success;
      int fd = Beneath(path, O_PATH | O_CLOEXEC, 0, &e);
      if (fd < 0) return e;
      int r = ::fstat(fd, &st);
      int err = errno;
      ::close(fd);
      if (r != 0) return ErrnoFromPosix(err);
    } else {
      std::string base;
      Errno e = Errno::Success;
      int parent = Parent(path, &base, &e);
      if (parent < 0) return e;
      int r = base.empty() ? ::fstat(parent, &st) : ::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      int err = errno;
      ::close(parent);
      if (r != 0) return ErrnoFromPosix(err);
    }
    *out = StatFrom(st);
    return Errno::Success;
  }

  Errno Mkdir(std::string_view path, uint32_t perm) override {
    if (read_only_) return Errno::Rofs;
    return AtParent(path, [&](int dir, const char* base) { return ::mkdirat(dir, base, perm & 0777); });
  }
  Errno Unlink(std::string_view path) override {
    if (read_only_) return Errno::Rofs;
    return AtParent(path, [&](int dir, const char* base) {
      struct stat st;
      if (::fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
      }
      return ::unlinkat(dir, base, 0);
    });
  }
  Errno Rmdir(std::string_view path) override {
    if (read_only_) return Errno::Rofs;
    return AtParent(path, [&](int dir, const char* base) { return ::unlinkat(dir, base, AT_REMOVEDIR); });
  }
  Errno Rename(std::string_view from, std::string_view to) override {
    if (read_only_) return Errno::Rofs;
    std::string fb, tb;
    Errno e = Errno::Success;
    int fp = Parent(from, &fb, &e);
    if (fp < 0) return e;
    int tp = Parent(to, &tb, &e);
    if (tp < 0) {
      ::close(fp);
      return e;
    }
    Errno r = Errno::Success;
    if (fb.empty() || tb.empty()) r = Errno::Inval;
    else if (::renameat(fp, fb.c_str(), tp, tb.c_str()) != 0) r = ErrnoFromPosix(errno);
    ::close(fp);
    ::close(tp);
    return r;
  }

 private:
  // The kernel refuses any step that would leave root_: EXDEV, reported as
  // NotCapable because it is a capability violation, not a cross-device move.
  int Beneath(std::string_view path, int flags, uint32_t mode, Errno* e) {
    int fd = base::OpenBeneath(root_, std::string(path), flags, mode);
    if (fd < 0) {
      *e = errno == EXDEV ? Errno::NotCapable : ErrnoFromPosix(errno);
      return -1;
    }
    return fd;
  }

  // Opens the folder holding the last element of path; *base is that element, or
  // empty for the root itself.
  int Parent(std::string_view path, std::string* base, Errno* e) {
    auto parts = SplitPath(path);
    std::string dir = ".";
    base->clear();
    if (!parts.empty()) {
      *base = parts.back();
      parts.pop_back();
      for (auto& p : parts) dir += "/" + p;
    }
    return Beneath(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, e);
  }

  template <class F>
  Errno AtParent(std::string_view path, F&& op) {
    std::string base;
    Errno e = Errno::Success;
    int dir = Parent(path, &base, &e);
    if (dir < 0) return e;
    Errno r = Errno::Success;
    if (base.empty()) r = Errno::Perm;  // the mount root itself
    else if (op(dir, base.c_str()) != 0) r = ErrnoFromPosix(errno);
    ::close(dir);
    return r;
  }

  int root_;
  bool read_only_;
};

}  // namespace

Result<std::shared_ptr<FileSystem>> OpenHostDir(const std::string& host_path, HostAccess access) {
  int fd = ::open(host_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", host_path, errno));
  return std::shared_ptr<FileSystem>(std::make_shared<HostDir>(fd, access == HostAccess::ReadOnly));
}

// ---- in-memory tree ----

struct MemFs::Tree {
  struct Node {
    bool dir = false;
    std::string data;
    std::map<std::string, std::shared_ptr<Node>> kids;
    uint64_t ino = 0;
    uint32_t mode = 0644;
    uint64_t mtim = 0;
  };
  std::mutex mu;
  std::shared_ptr<Node> root;
  uint64_t next_ino = 1;

  std::shared_ptr<Node> NewNode(bool dir) {
    auto n = std::make_shared<Node>();
    n->dir = dir;
    n->ino = next_ino++;
    n->mode = dir ? 0755 : 0644;
    n->mtim = NowNanos();
    return n;
  }

  // Walks to the parent of path's last element. *name empty means path is the root.
  Errno Walk(std::string_view path, std::shared_ptr<Node>* parent, std::string* name) {
    auto parts = SplitPath(path);
    std::shared_ptr<Node> cur = root;
    name->clear();
    if (parts.empty()) {
      *parent = root;
      return Errno::Success;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = cur->kids.find(parts[i]);
      if (it == cur->kids.end()) return Errno::NoEnt;
      if (!it->second->dir) return Errno::NotDir;
      cur = it->second;
    }
    *parent = cur;
    *name = parts.back();
    return Errno::Success;
  }

  std::shared_ptr<Node> Find(std::string_view path, Errno* e) {
    std::shared_ptr<Node> parent;
    std::string name;
    *e = Walk(path, &parent, &name);
    if (*e != Errno::Success) return nullptr;
    if (name.empty()) return root;
    auto it = parent->kids.find(name);
    if (it == parent->kids.end()) {
      *e = Errno::NoEnt;
      return nullptr;
    }
    return it->second;
  }

  static FileStat StatOf(const Node& n) {
    FileStat st;
    st.ino = n.ino;
    st.type = n.dir ? FileType::Directory : FileType::RegularFile;
    st.mode = n.mode;
    st.size = n.dir ? 0 : n.data.size();
    st.atim = st.mtim = st.ctim = n.mtim;
    return st;
  }
};

namespace {

class MemFile : public File {
 public:
  using Node = MemFs::Tree::Node;
  MemFile(std::shared_ptr<MemFs::Tree> tree, std::shared_ptr<Node> node, bool append)
      : tree_(std::move(tree)), node_(std::move(node)), append_(append) {}

  Errno Read(std::span<uint8_t> buf, size_t* n) override {
    Errno e = Pread(buf, pos_, n);
    if (e == Errno::Success) pos_ += *n;
    return e;
  }
  Errno Pread(std::span<uint8_t> buf, uint64_t off, size_t* n) override {
    std::lock_guard lock(tree_->mu);
    if (node_->dir) return Errno::IsDir;
    *n = 0;
    if (off >= node_->data.size()) return Errno::Success;
    *n = std::min<uint64_t>(buf.size(), node_->data.size() - off);
    std::memcpy(buf.data(), node_->data.data() + off, *n);
    return Errno::Success;
  }
  Errno Write(std::span<const uint8_t> buf, size_t* n) override {
    if (append_) {
      std::lock_guard lock(tree_->mu);
      pos_ = node_->data.size();
    }
    Errno e = Pwrite(buf, pos_, n);
    if (e == Errno::Success) pos_ += *n;
    return e;
  }
  Errno Pwrite(std::span<const uint8_t> buf, uint64_t off, size_t* n) override {
    std::lock_guard lock(tree_->mu);
    if (node_->dir) return Errno::IsDir;
    if (off + buf.size() > node_->data.size()) node_->data.resize(off + buf.size());
    std::memcpy(node_->data.data() + off, buf.data(), buf.size());
    node_->mtim = NowNanos();
    *n = buf.size();
    return Errno::Success;
  }
  Errno Seek(int64_t off, int whence, uint64_t* pos) override {
    int64_t base = 0;
    if (whence == 1) base = static_cast<int64_t>(pos_);
    else if (whence == 2) {
      std::lock_guard lock(tree_->mu);
      base = static_cast<int64_t>(node_->data.size());
    } else if (whence != 0) return Errno::Inval;
    if (base + off < 0) return Errno::Inval;
    pos_ = static_cast<uint64_t>(base + off);
    *pos = pos_;
    return Errno::Success;
  }
  Errno Truncate(uint64_t size) override {
    std::lock_guard lock(tree_->mu);
    if (node_->dir) return Errno::IsDir;
    node_->data.resize(size);
    node_->mtim = NowNanos();
    return Errno::Success;
  }
  Errno Sync() override { return Errno::Success; }
  Errno Stat(FileStat* out) override {
    std::lock_guard lock(tree_->mu);
    *out = MemFs::Tree::StatOf(*node_);
    return Errno::Success;
  }
  bool IsDir() const override { return node_->dir; }
  Errno Readdir(std::vector<DirEntry>* out) override {
    std::lock_guard lock(tree_->mu);
    if (!node_->dir) return Errno::NotDir;
    out->clear();
    for (auto& [name, kid] : node_->kids) {
      out->push_back({name, kid->ino, kid->dir ? FileType::Directory : FileType::RegularFile});
    }
    return Errno::Success;
  }
  Errno SetAppend(bool append) override {
    append_ = append;
    return Errno::Success;
  }

 private:
  std::shared_ptr<MemFs::Tree> tree_;
  std::shared_ptr<Node> node_;
  bool append_;
  uint64_t pos_ = 0;
};

}  // namespace

MemFs::MemFs() : tree_(std::make_shared<Tree>()) { tree_->root = tree_->NewNode(true); }
MemFs::~MemFs() = default;

Status MemFs::MkdirAll(std::string_view path) {
  std::lock_guard lock(tree_->mu);
  auto cur = tree_->root;
  for (auto& part : SplitPath(path)) {
    auto& slot = cur->kids[part];
    if (!slot) slot = tree_->NewNode(true);
    if (!slot->dir) return Fail(base::OsErr("mkdir", std::string(path), ENOTDIR));
    cur = slot;
  }
  return {};
}

Status MemFs::WriteFile(std::string_view path, std::string_view bytes) {
  auto parts = SplitPath(path);
  if (parts.empty()) return Fail(base::OsErr("write", std::string(path), EISDIR));
  std::string dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir += parts[i] + "/";
  ZAR_CHECK(MkdirAll(dir));
  std::lock_guard lock(tree_->mu);
  std::shared_ptr<Tree::Node> parent;
  std::string name;
  tree_->Walk(path, &parent, &name);
  auto& slot = parent->kids[name];
  if (slot && slot->dir) return Fail(base::OsErr("write", std::string(path), EISDIR));
  if (!slot) slot = tree_->NewNode(false);
  slot->data.assign(bytes);
  slot->mtim = NowNanos();
  return {};
}

Result<std::string> MemFs::ReadFile(std::string_view path) const {
  std::lock_guard lock(tree_->mu);
  Errno e;
  auto node = tree_->Find(path, &e);
  if (!node) return Fail(base::OsErr("open", std::string(path), ENOENT));
  if (node->dir) return Fail(base::OsErr("read", std::string(path), EISDIR));
  return node->data;
}

Result<std::vector<std::string>> MemFs::List(std::string_view path) const {
  std::lock_guard lock(tree_->mu);
  Errno e;
  auto node = tree_->Find(path, &e);
  if (!node) return Fail(base::OsErr("open", std::string(path), ENOENT));
  if (!node->dir) return Fail(base::OsErr("readdir", std::string(path), ENOTDIR));
  std::vector<std::string> names;
  for (auto& [name, kid] : node->kids) names.push_back(name);
  return names;
}

Errno MemFs::Open(std::string_view path, const OpenFlags& f, std::unique_ptr<File>* out) {
  std::lock_guard lock(tree_->mu);
  std::shared_ptr<Tree::Node> parent;
  std::string name;
  Errno e = tree_->Walk(path, &parent, &name);
  if (e != Errno::Success) return e;
  std::shared_ptr<Tree::Node> node;
  if (name.empty()) {
    node = tree_->root;
  } else {
    auto it = parent->kids.find(name);
    if (it != parent->kids.end()) {
      if (f.create && f.exclusive) return Errno::Exist;
      node = it->second;
    } else {
      if (!f.create) return Errno::NoEnt;
      if (f.directory) return Errno::Inval;
      node = tree_->NewNode(false);
      node->mode = f.perm & 0777;
      parent->kids[name] = node;
    }
  }
  if (f.directory && !node->dir) return Errno::NotDir;
  if (node->dir && f.write) return Errno::IsDir;
  if (f.truncate && !node->dir) {
    node->data.clear();
    node->mtim = NowNanos();
  }
  *out = std::make_unique<MemFile>(tree_, node, f.append);
  return Errno::Success;
}

Errno MemFs::Stat(std::string_view path, bool, FileStat* out) {
  std::lock_guard lock(tree_->mu);
  Errno e;
  auto node = tree_->Find(path, &e);
  if (!node) return e;
  *out = Tree::StatOf(*node);
  return Errno::Success;
}

Errno MemFs::Mkdir(std::string_view path, uint32_t perm) {
  std::lock_guard lock(tree_->mu);
  std::shared_ptr<Tree::Node> parent;
  std::string name;
  Errno e = tree_->Walk(path, &parent, &name);
  if (e != Errno::Success) return e;
  if (name.empty() || parent->kids.count(name)) return Errno::Exist;
  auto node = tree_->NewNode(true);
  node->mode = perm & 0777;
  parent->kids[name] = node;
  return Errno::Success;
}

Errno MemFs::Rename(std::string_view from, std::string_view to) {
  std::lock_guard lock(tree_->mu);
  std::shared_ptr<Tree::Node> fp, tp;
  std::string fname, tname;
  Errno e = tree_->Walk(from, &fp, &fname);
  if (e != Errno::Success) return e;
  e = tree_->Walk(to, &tp, &tname);
  if (e != Errno::Success) return e;
  if (fname.empty() || tname.empty()) return Errno::Inval;
  auto it = fp->kids.find(fname);
  if (it == fp->kids.end()) return Errno::NoEnt;
  auto node = it->second;
  // A folder may not move into itself or below itself.
  if (node->dir && (std::string(to) + "/").starts_with(std::string(from) + "/")) {
    return std::string(to) == std::string(from) ? Errno::Success : Errno::Inval;
  }
  auto target = tp->kids.find(tname);
  if (target != tp->kids.end()) {
    if (target->second == node) return Errno::Success;
    if (target->second->dir != node->dir) return node->dir ? Errno::NotDir : Errno::IsDir;
    if (target->second->dir && !target->second->kids.empty()) return Errno::NotEmpty;
  }
  fp->kids.erase(fname);
  tp->kids[tname] = node;
  return Errno::Success;
}

Errno MemFs::Unlink(std::string_view path) {
  std::lock_guard lock(tree_->mu);
  std::shared_ptr<Tree::Node> parent;
  std::string name;
  Errno e = tree_->Walk(path, &parent, &name);
  if (e != Errno::Success) return e;
  if (name.empty()) return Errno::IsDir;
  auto it = parent->kids.find(name);
  if (it == parent->kids.end()) return Errno::NoEnt;
  if (it->second->dir) return Errno::IsDir;
  parent->kids.erase(it);
  return Errno::Success;
}

Errno MemFs::Rmdir(std::string_view path) {
  std::lock_guard lock(tree_->mu);
  std::shared_ptr<Tree::Node> parent;
  std::string name;
  Errno e = tree_->Walk(path, &parent, &name);
  if (e != Errno::Success) return e;
  if (name.empty()) return Errno::Perm;
  auto it = parent->kids.find(name);
  if (it == parent->kids.end()) return Errno::NoEnt;
  if (!it->second->dir) return Errno::NotDir;
  if (!it->second->kids.empty()) return Errno::NotEmpty;
  parent->kids.erase(it);
  return Errno::Success;
}

}  // namespace zar::wasm
