#include "wasm/wasi.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

namespace zar::wasm {

namespace {

using E = Errno;

// Rights bits the layer looks at (the ABI's values).
constexpr uint64_t kRightFdRead = 1ull << 1;
constexpr uint64_t kRightFdWrite = 1ull << 6;
constexpr uint64_t kRightFdReaddir = 1ull << 14;
constexpr uint64_t kAllRights = (1ull << 29) - 1;
// Rights of the standard streams: no seek or tell, so wasi-libc treats them as
// terminals and line-buffers stdout, which interactive guests on pipes rely on.
constexpr uint64_t kStreamRights = kRightFdRead | kRightFdWrite | (1ull << 3) /*fdstat_set_flags*/ |
                                   (1ull << 27) /*poll_fd_readwrite*/;

constexpr uint64_t kFakeWallStart = 1640995200ull * 1000000000ull;  // 2022-01-01T00:00:00Z
constexpr uint64_t kFakeStep = 1000000;                              // 1 ms

struct Fd {
  enum class Kind { In, Out, Err, Dir, File } kind = Kind::File;
  std::shared_ptr<FileSystem> fs;
  std::string path;          // inside fs; "." for the root
  std::string preopen_name;  // preopened folders only
  std::unique_ptr<File> file;
  uint16_t fdflags = 0;
};

// Guest memory access with bounds checks; all WASI values are little-endian.
class Mem {
 public:
  explicit Mem(Caller& c) : m_(c.Memory()) {}
  bool Ok(uint32_t addr, uint64_t len) const { return uint64_t(addr) + len <= m_.size(); }
  uint8_t* At(uint32_t addr) { return m_.data() + addr; }
  bool U32(uint32_t addr, uint32_t* v) {
    if (!Ok(addr, 4)) return false;
    std::memcpy(v, At(addr), 4);
    return true;
  }
  bool U64(uint32_t addr, uint64_t* v) {
    if (!Ok(addr, 8)) return false;
    std::memcpy(v, At(addr), 8);
    return true;
  }
  bool U8(uint32_t addr, uint8_t* v) {
    if (!Ok(addr, 1)) return false;
    *v = *At(addr);
    return true;
  }
  bool U16(uint32_t addr, uint16_t* v) {
    if (!Ok(addr, 2)) return false;
    std::memcpy(v, At(addr), 2);
    return true;
  }
  template <class T>
  bool Put(uint32_t addr, T v) {
    if (!Ok(addr, sizeof v)) return false;
    std::memcpy(At(addr), &v, sizeof v);
    return true;
  }
  bool Bytes(uint32_t addr, const void* p, size_t n) {
    if (!Ok(addr, n)) return false;
    if (n) std::memcpy(At(addr), p, n);
    return true;
  }
  bool Str(uint32_t addr, uint32_t len, std::string* out) {
    if (!Ok(addr, len)) return false;
    out->assign(reinterpret_cast<const char*>(At(addr)), len);
    return true;
  }

 private:
  std::span<uint8_t> m_;
};

}  // namespace

class Wasi {
 public:
  explicit Wasi(const InstanceConfig& c)
      : args_(c.Args), stdin_(c.Stdin), stdout_(c.Stdout), stderr_(c.Stderr), fake_(c.Clock == ClockMode::Fake),
        random_(c.Random) {
    for (auto& [k, v] : c.Env) env_.push_back(k + "=" + v);
    fds_[0].kind = Fd::Kind::In;
    fds_[1].kind = Fd::Kind::Out;
    fds_[2].kind = Fd::Kind::Err;
    uint32_t n = 3;
    for (auto& m : c.Mounts) {
      Fd& fd = fds_[n++];
      fd.kind = Fd::Kind::Dir;
      fd.fs = m.Fs;
      fd.path = ".";
      fd.preopen_name = m.GuestPath;
    }
  }

  std::optional<HostFunction> Function(const std::string& name);

 private:
  using Args = std::span<const Value>;

  Fd* Get(uint32_t fd) {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : &it->second;
  }
  uint32_t NextFd() {
    uint32_t n = 3;
    while (fds_.count(n)) ++n;
    return n;
  }

  // Joins a guest path to a folder fd's path, refusing absolute paths and any ".."
  // that would climb above the mount.
  E Resolve(uint32_t dirfd, Mem& mem, uint32_t ptr, uint32_t len, std::shared_ptr<FileSystem>* fs,
            std::string* out) {
    Fd* d = Get(dirfd);
    if (!d) return E::Badf;
    if (d->kind != Fd::Kind::Dir) return E::NotDir;
    std::string p;
    if (!mem.Str(ptr, len, &p)) return E::Fault;
    if (p.find('\0') != std::string::npos) return E::Inval;
    if (!p.empty() && p[0] == '/') return E::NotCapable;
    std::vector<std::string> parts;
    auto push = [&](std::string_view s) -> bool {
      size_t i = 0;
      while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view part = s.substr(i, j - i);
        if (part == "..") {
          if (parts.empty()) return false;
          parts.pop_back();
        } else if (!part.empty() && part != ".") {
          parts.emplace_back(part);
        }
        i = j + 1;
      }
      return true;
    };
    if (!push(d->path) || !push(p)) return E::NotCapable;
    std::string joined;
    for (auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
    *out = joined.empty() ? "." : joined;
    *fs = d->fs;
    return E::Success;
  }

  E EnsureDirFile(Fd& d) {
    if (d.file) return E::Success;
    OpenFlags f;
    f.directory = true;
    return d.fs->Open(d.path, f, &d.file);
  }

  uint64_t Clock(uint32_t id, E* e) {
    *e = E::Success;
    if (fake_) {
      if (id == 0) {
        uint64_t v = fake_wall_;
        fake_wall_ += kFakeStep;
        return v;
      }
      if (id <= 3) {
        uint64_t v = fake_mono_;
        fake_mono_ += kFakeStep;
        return v;
      }
      *e = E::Inval;
      return 0;
    }
    clockid_t cid;
    switch (id) {
      case 0: cid = CLOCK_REALTIME; break;
      case 1: cid = CLOCK_MONOTONIC; break;
      case 2: cid = CLOCK_PROCESS_CPUTIME_ID; break;
      case 3: cid = CLOCK_THREAD_CPUTIME_ID; break;
      default: *e = E::Inval; return 0;
    }
    struct timespec ts;
    clock_gettime(cid, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }

  static Value R(E e) { return Value::I32(static_cast<int32_t>(e)); }

  E ArgsSizes(Mem& mem, const std::vector<std::string>& list, uint32_t count_ptr, uint32_t size_ptr) {
    uint32_t size = 0;
    for (auto& s : list) size += uint32_t(s.size()) + 1;
    if (!mem.Put<uint32_t>(count_ptr, uint32_t(list.size())) || !mem.Put<uint32_t>(size_ptr, size)) return E::Fault;
    return E::Success;
  }
  E ArgsGet(Mem& mem, const std::vector<std::string>& list, uint32_t ptrs, uint32_t buf) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!mem.Put<uint32_t>(ptrs + uint32_t(i) * 4, buf)) return E::Fault;
      if (!mem.Bytes(buf, list[i].c_str(), list[i].size() + 1)) return E::Fault;
      buf += uint32_t(list[i].size()) + 1;
    }
    return E::Success;
  }

  E FdRead(Caller& c, uint32_t fd, uint32_t iovs, uint32_t n_iovs, uint32_t nread_ptr, const int64_t* offset);
  E FdWrite(Caller& c, uint32_t fd, uint32_t iovs, uint32_t n_iovs, uint32_t nwritten_ptr, const int64_t* offset);
  E FdFdstat(Mem& mem, uint32_t fd, uint32_t ptr);
  E FdFilestat(Mem& mem, uint32_t fd, uint32_t ptr);
  E FdReaddir(Mem& mem, uint32_t fd, uint32_t buf, uint32_t len, uint64_t cookie, uint32_t used_ptr);
  E PathOpen(Mem& mem, Args a);
  E PollOneoff(Caller& c, uint32_t in, uint32_t out, uint32_t nsubs, uint32_t nevents_ptr);

  static bool PutStat(Mem& mem, uint32_t ptr, const FileStat& st) {
    if (!mem.Ok(ptr, 64)) return false;
    std::memset(mem.At(ptr), 0, 64);
    mem.Put<uint64_t>(ptr, st.dev);
    mem.Put<uint64_t>(ptr + 8, st.ino);
    mem.Put<uint8_t>(ptr + 16, static_cast<uint8_t>(st.type));
    mem.Put<uint64_t>(ptr + 24, st.nlink);
    mem.Put<uint64_t>(ptr + 32, st.size);
    mem.Put<uint64_t>(ptr + 40, st.atim);
    mem.Put<uint64_t>(ptr + 48, st.mtim);
    mem.Put<uint64_t>(ptr + 56, st.ctim);
    return true;
  }

  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::shared_ptr<InputStream> stdin_;
  std::shared_ptr<OutputStream> stdout_;
  std::shared_ptr<OutputStream> stderr_;
  std::map<uint32_t, Fd> fds_;
  bool fake_;
  uint64_t fake_wall_ = kFakeWallStart;
  uint64_t fake_mono_ = 0;
  std::function<void(std::span<uint8_t>)> random_;
};

E Wasi::FdRead(Caller& c, uint32_t fdn, uint32_t iovs, uint32_t n_iovs, uint32_t nread_ptr,
               const int64_t* offset) {
  Mem mem(c);
  Fd* fd = Get(fdn);
  if (!fd) return E::Badf;
  if (fd->kind == Fd::Kind::Out || fd->kind == Fd::Kind::Err || fd->kind == Fd::Kind::Dir) {
    return fd->kind == Fd::Kind::Dir ? E::IsDir : E::Badf;
  }
  if (offset && fd->kind != Fd::Kind::File) return E::Spipe;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n_iovs; ++i) {
    uint32_t base, len;
    if (!mem.U32(iovs + i * 8, &base) || !mem.U32(iovs + i * 8 + 4, &len)) return E::Fault;
    if (!mem.Ok(base, len)) return E::Fault;
    if (len == 0) continue;
    std::span<uint8_t> dst(mem.At(base), len);
    size_t n = 0;
    if (fd->kind == Fd::Kind::In) {
      if (!stdin_) break;
      auto r = stdin_->Read(dst, c.Stop());
      if (!r) {
        if (c.Stopped()) return E::Intr;
        return E::Io;
      }
      total += *r;
      break;  // one read: a pipe may have no more yet, and waiting again would stall
    }
    E e = offset ? fd->file->Pread(dst, uint64_t(*offset) + total, &n) : fd->file->Read(dst, &n);
    if (e != E::Success) return e;
    total += n;
    if (n < len) break;
  }
  return mem.Put<uint32_t>(nread_ptr, uint32_t(total)) ? E::Success : E::Fault;
}

E Wasi::FdWrite(Caller& c, uint32_t fdn, uint32_t iovs, uint32_t n_iovs, uint32_t nwritten_ptr,
                const int64_t* offset) {
  Mem mem(c);
  Fd* fd = Get(fdn);
  if (!fd) return E::Badf;
  if (fd->kind == Fd::Kind::In) return E::Badf;
  if (fd->kind == Fd::Kind::Dir) return E::IsDir;
  if (offset && fd->kind != Fd::Kind::File) return E::Spipe;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n_iovs; ++i) {
    uint32_t base, len;
    if (!mem.U32(iovs + i * 8, &base) || !mem.U32(iovs + i * 8 + 4, &len)) return E::Fault;
    if (!mem.Ok(base, len)) return E::Fault;
    std::span<const uint8_t> src(mem.At(base), len);
    if (fd->kind == Fd::Kind::Out || fd->kind == Fd::Kind::Err) {
      auto& out = fd->kind == Fd::Kind::Out ? stdout_ : stderr_;
      if (out) {
        auto r = out->Write(src, c.Stop());
        if (!r) {
          if (c.Stopped()) return E::Intr;
          return r.error().Is(ErrClosedPipe) ? E::Pipe : E::Io;
        }
      }
      total += len;
      continue;
    }
    size_t n = 0;
    E e = offset ? fd->file->Pwrite(src, uint64_t(*offset) + total, &n) : fd->file->Write(src, &n);
    if (e != E::Success) return e;
    total += n;
    if (n < len) break;
  }
  return mem.Put<uint32_t>(nwritten_ptr, uint32_t(total)) ? E::Success : E::Fault;
}

E Wasi::FdFdstat(Mem& mem, uint32_t fdn, uint32_t ptr) {
  Fd* fd = Get(fdn);
  if (!fd) return E::Badf;
  if (!mem.Ok(ptr, 24)) return E::Fault;
  std::memset(mem.At(ptr), 0, 24);
  FileType type = FileType::CharacterDevice;
  uint64_t base = kStreamRights, inheriting = 0;
  if (fd->kind == Fd::Kind::Dir) {
    type = FileType::Directory;
    base = inheriting = kAllRights;
  } else if (fd->kind == Fd::Kind::File) {
    FileStat st;
    type = fd->file->Stat(&st) == E::Success ? st.type : FileType::RegularFile;
    base = kAllRights;
  }
  mem.Put<uint8_t>(ptr, static_cast<uint8_t>(type));
  mem.Put<uint16_t>(ptr + 2, fd->fdflags);
  mem.Put<uint64_t>(ptr + 8, base);
  mem.Put<uint64_t>(ptr + 16, inheriting);
  return E::Success;
}

E Wasi::FdFilestat(Mem& mem, uint32_t fdn, uint32_t ptr) {
  Fd* fd = Get(fdn);
  if (!fd) return E::Badf;
  FileStat st;
  if (fd->kind == Fd::Kind::File) {
    E e = fd->file->Stat(&st);
    if (e != E::Success) return e;
  } else if (fd->kind == Fd::Kind::Dir) {
    E e = fd->fs->Stat(fd->path, true, &st);
    if (e != E::Success) return e;
  } else {
    st.type = FileType::CharacterDevice;
  }
  return PutStat(mem, ptr, st) ? E::Success : E::Fault;
}

E Wasi::FdReaddir(Mem& mem, uint32_t fdn, uint32_t buf, uint32_t len, uint64_t cookie, uint32_t used_ptr) {
  Fd* fd = Get(fdn);
  if (!fd) return E::Badf;
  if (fd->kind != Fd::Kind::Dir) return E::NotDir;
  if (!mem.Ok(buf, len)) return E::Fault;
  E e = EnsureDirFile(*fd);
  if (e != E::Success) return e;
  std::vector<DirEntry> entries;
  e = fd->file->Readdir(&entries);
  if (e != E::Success) return e;
  entries.insert(entries.begin(), {DirEntry{".", 0, FileType::Directory}, DirEntry{"..", 0, FileType::Directory}});
  uint32_t used = 0;
  // Entries past the cookie, packed until the buffer is full; a cut-off last
  // entry tells the guest to come back with a larger buffer.
  for (uint64_t i = cookie; i < entries.size() && used < len; ++i) {
    uint8_t rec[24] = {};
    uint64_t next = i + 1;
    uint32_t namlen = uint32_t(entries[i].name.size());
    std::memcpy(rec, &next, 8);
    std::memcpy(rec + 8, &entries[i].ino, 8);
    std::memcpy(rec + 16, &namlen, 4);
    rec[20] = static_cast<uint8_t>(entries[i].type);
    uint32_t n = std::min<uint32_t>(24, len - used);
    std::memcpy(mem.At(buf + used), rec, n);
    used += n;
    n = std::min<uint32_t>(namlen, len - used);
    std::memcpy(mem.At(buf + used), entries[i].name.data(), n);
    used += n;
  }
  return mem.Put<uint32_t>(used_ptr, used) ? E::Success : E::Fault;
}

E Wasi::PathOpen(Mem& mem, Args a) {
  uint32_t dirfd = a[0].AsU32(), path = a[2].AsU32(), path_len = a[3].AsU32();
  uint32_t oflags = a[4].AsU32() & 0xffff;
  uint64_t rights = uint64_t(a[5].AsI64());
  uint32_t fdflags = a[7].AsU32() & 0xffff, out_ptr = a[8].AsU32();
  std::shared_ptr<FileSystem> fs;
  std::string rel;
  E e = Resolve(dirfd, mem, path, path_len, &fs, &rel);
  if (e != E::Success) return e;
  OpenFlags f;
  f.write = (rights & kRightFdWrite) != 0;
  f.read = (rights & (kRightFdRead | kRightFdReaddir)) != 0 || !f.write;
  f.create = oflags & 1;
  f.directory = oflags & 2;
  f.exclusive = oflags & 4;
  f.truncate = oflags & 8;
  f.append = fdflags & 1;
  f.sync = fdflags & (2 | 8 | 16);
  if (!mem.Ok(out_ptr, 4)) return E::Fault;
  std::unique_ptr<File> file;
  e = fs->Open(rel, f, &file);
  if (e != E::Success) return e;
  uint32_t n = NextFd();
  Fd& fd = fds_[n];
  fd.kind = file->IsDir() ? Fd::Kind::Dir : Fd::Kind::File;
  fd.fs = fs;
  fd.path = rel;
  fd.file = std::move(file);
  fd.fdflags = uint16_t(fdflags);
  mem.Put<uint32_t>(out_ptr, n);
  return E::Success;
}

E Wasi::PollOneoff(Caller& c, uint32_t in, uint32_t out, uint32_t nsubs, uint32_t nevents_ptr) {
  Mem mem(c);
  if (nsubs == 0) return E::Inval;
  if (!mem.Ok(in, uint64_t(nsubs) * 48) || !mem.Ok(out, uint64_t(nsubs) * 32)) return E::Fault;
  struct Sub {
    uint64_t userdata;
    uint8_t tag;
    uint64_t wait = 0;  // clocks: nanoseconds from now
  };
  std::vector<Sub> subs;
  bool any_fd = false;
  uint64_t min_wait = UINT64_MAX;
  for (uint32_t i = 0; i < nsubs; ++i) {
    uint32_t p = in + i * 48;
    Sub s{};
    mem.U64(p, &s.userdata);
    mem.U8(p + 8, &s.tag);
    if (s.tag == 0) {
      uint32_t id = 0;
      uint64_t timeout = 0;
      uint16_t flags = 0;
      mem.U32(p + 16, &id);
      mem.U64(p + 24, &timeout);
      mem.U16(p + 40, &flags);
      s.wait = timeout;
      if (flags & 1) {  // absolute time on that clock
        E e;
        uint64_t now = Clock(id, &e);
        s.wait = timeout > now ? timeout - now : 0;
      }
      min_wait = std::min(min_wait, s.wait);
    } else {
      any_fd = true;
    }
    subs.push_back(s);
  }
  // Streams and files here are always ready; only pure clock waits sleep.
  if (!any_fd && min_wait > 0) {
    if (fake_) {
      fake_mono_ += min_wait;
      fake_wall_ += min_wait;
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(min_wait);
      while (std::chrono::steady_clock::now() < until) {
        if (c.Stopped()) return E::Intr;
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(5)));
      }
    }
  }
  uint32_t n = 0;
  for (auto& s : subs) {
    bool fire = s.tag != 0 || (!any_fd && s.wait == min_wait);
    if (!fire) continue;
    uint32_t p = out + n * 32;
    std::memset(mem.At(p), 0, 32);
    mem.Put<uint64_t>(p, s.userdata);
    mem.Put<uint8_t>(p + 10, s.tag);
    if (s.tag != 0) mem.Put<uint64_t>(p + 16, 1);
    ++n;
  }
  return mem.Put<uint32_t>(nevents_ptr, n) ? E::Success : E::Fault;
}

std::optional<HostFunction> Wasi::Function(const std::string& name) {
  using V = ValType;
  const V i32 = V::I32, i64 = V::I64;
  auto def = [&](std::vector<V> params, auto body) {
    HostFunction f;
    f.Name = name;
    f.Type = FuncType{std::move(params), {i32}};
    f.Fn = [this, body](Caller& c, Args a, std::span<Value> r) -> Status {
      Mem mem(c);
      E e = body(c, mem, a);
      // A wait cut short by the stop signal ends the guest rather than letting it
      // carry on with an EINTR it may ignore.
      if (e == E::Intr) {
        if (auto why = c.Stopped()) return Fail(*why);
      }
      r[0] = R(e);
      return {};
    };
    return std::optional<HostFunction>(std::move(f));
  };
  auto u = [](Args a, size_t i) { return a[i].AsU32(); };

  if (name == "args_sizes_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) { return ArgsSizes(m, args_, u(a, 0), u(a, 1)); });
  if (name == "args_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) { return ArgsGet(m, args_, u(a, 0), u(a, 1)); });
  if (name == "environ_sizes_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) { return ArgsSizes(m, env_, u(a, 0), u(a, 1)); });
  if (name == "environ_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) { return ArgsGet(m, env_, u(a, 0), u(a, 1)); });
  if (name == "clock_res_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      if (u(a, 0) > 3) return E::Inval;
      return m.Put<uint64_t>(u(a, 1), fake_ ? kFakeStep : 1) ? E::Success : E::Fault;
    });
  if (name == "clock_time_get")
    return def({i32, i64, i32}, [this, u](Caller&, Mem& m, Args a) {
      if (!m.Ok(u(a, 2), 8)) return E::Fault;
      E e;
      uint64_t t = Clock(u(a, 0), &e);
      if (e != E::Success) return e;
      m.Put<uint64_t>(u(a, 2), t);
      return E::Success;
    });
  if (name == "random_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      uint32_t p = u(a, 0), n = u(a, 1);
      if (!m.Ok(p, n)) return E::Fault;
      std::span<uint8_t> dst(m.At(p), n);
      if (random_) {
        random_(dst);
        return E::Success;
      }
      size_t done = 0;
      while (done < n) {
        ssize_t r = ::getrandom(dst.data() + done, n - done, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          return E::Io;
        }
        done += size_t(r);
      }
      return E::Success;
    });
  if (name == "fd_read")
    return def({i32, i32, i32, i32}, [this, u](Caller& c, Mem&, Args a) {
      return FdRead(c, u(a, 0), u(a, 1), u(a, 2), u(a, 3), nullptr);
    });
  if (name == "fd_pread")
    return def({i32, i32, i32, i64, i32}, [this, u](Caller& c, Mem&, Args a) {
      int64_t off = a[3].AsI64();
      if (off < 0) return E::Inval;
      return FdRead(c, u(a, 0), u(a, 1), u(a, 2), u(a, 4), &off);
    });
  if (name == "fd_write")
    return def({i32, i32, i32, i32}, [this, u](Caller& c, Mem&, Args a) {
      return FdWrite(c, u(a, 0), u(a, 1), u(a, 2), u(a, 3), nullptr);
    });
  if (name == "fd_pwrite")
    return def({i32, i32, i32, i64, i32}, [this, u](Caller& c, Mem&, Args a) {
      int64_t off = a[3].AsI64();
      if (off < 0) return E::Inval;
      return FdWrite(c, u(a, 0), u(a, 1), u(a, 2), u(a, 4), &off);
    });
  if (name == "fd_seek")
    return def({i32, i64, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd) return E::Badf;
      if (fd->kind != Fd::Kind::File) return fd->kind == Fd::Kind::Dir ? E::Badf : E::Spipe;
      uint32_t whence = u(a, 2) & 0xff;
      if (whence > 2) return E::Inval;
      if (!m.Ok(u(a, 3), 8)) return E::Fault;
      uint64_t pos;
      E e = fd->file->Seek(a[1].AsI64(), int(whence), &pos);
      if (e == E::Success) m.Put<uint64_t>(u(a, 3), pos);
      return e;
    });
  if (name == "fd_tell")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd) return E::Badf;
      if (fd->kind != Fd::Kind::File) return E::Spipe;
      uint64_t pos;
      E e = fd->file->Seek(0, 1, &pos);
      if (e == E::Success && !m.Put<uint64_t>(u(a, 1), pos)) return E::Fault;
      return e;
    });
  if (name == "fd_close")
    return def({i32}, [this, u](Caller&, Mem&, Args a) {
      auto it = fds_.find(u(a, 0));
      if (it == fds_.end()) return E::Badf;
      E e = it->second.file ? it->second.file->Close() : E::Success;
      fds_.erase(it);
      return e;
    });
  if (name == "fd_sync" || name == "fd_datasync")
    return def({i32}, [this, u](Caller&, Mem&, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd) return E::Badf;
      return fd->file ? fd->file->Sync() : E::Success;
    });
  if (name == "fd_fdstat_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) { return FdFdstat(m, u(a, 0), u(a, 1)); });
  if (name == "fd_fdstat_set_flags")
    return def({i32, i32}, [this, u](Caller&, Mem&, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd) return E::Badf;
      uint16_t flags = uint16_t(u(a, 1));
      if (fd->kind == Fd::Kind::File) {
        E e = fd->file->SetAppend(flags & 1);
        if (e != E::Success) return e;
      }
      fd->fdflags = flags;
      return E::Success;
    });
  if (name == "fd_filestat_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) { return FdFilestat(m, u(a, 0), u(a, 1)); });
  if (name == "fd_filestat_set_size")
    return def({i32, i64}, [this, u](Caller&, Mem&, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd) return E::Badf;
      if (fd->kind != Fd::Kind::File) return E::Inval;
      return fd->file->Truncate(uint64_t(a[1].AsI64()));
    });
  if (name == "fd_prestat_get")
    return def({i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd || fd->preopen_name.empty()) return E::Badf;
      if (!m.Ok(u(a, 1), 8)) return E::Fault;
      std::memset(m.At(u(a, 1)), 0, 8);
      m.Put<uint32_t>(u(a, 1) + 4, uint32_t(fd->preopen_name.size()));
      return E::Success;
    });
  if (name == "fd_prestat_dir_name")
    return def({i32, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      Fd* fd = Get(u(a, 0));
      if (!fd || fd->preopen_name.empty()) return E::Badf;
      uint32_t n = std::min<uint32_t>(u(a, 2), uint32_t(fd->preopen_name.size()));
      return m.Bytes(u(a, 1), fd->preopen_name.data(), n) ? E::Success : E::Fault;
    });
  if (name == "fd_readdir")
    return def({i32, i32, i32, i64, i32}, [this, u](Caller&, Mem& m, Args a) {
      return FdReaddir(m, u(a, 0), u(a, 1), u(a, 2), uint64_t(a[3].AsI64()), u(a, 4));
    });
  if (name == "path_open")
    return def({i32, i32, i32, i32, i32, i64, i64, i32, i32},
               [this](Caller&, Mem& m, Args a) { return PathOpen(m, a); });
  if (name == "path_create_directory")
    return def({i32, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      std::shared_ptr<FileSystem> fs;
      std::string rel;
      E e = Resolve(u(a, 0), m, u(a, 1), u(a, 2), &fs, &rel);
      return e != E::Success ? e : fs->Mkdir(rel, 0755);
    });
  if (name == "path_remove_directory")
    return def({i32, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      std::shared_ptr<FileSystem> fs;
      std::string rel;
      E e = Resolve(u(a, 0), m, u(a, 1), u(a, 2), &fs, &rel);
      return e != E::Success ? e : fs->Rmdir(rel);
    });
  if (name == "path_unlink_file")
    return def({i32, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      std::shared_ptr<FileSystem> fs;
      std::string rel;
      E e = Resolve(u(a, 0), m, u(a, 1), u(a, 2), &fs, &rel);
      return e != E::Success ? e : fs->Unlink(rel);
    });
  if (name == "path_filestat_get")
    return def({i32, i32, i32, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      std::shared_ptr<FileSystem> fs;
      std::string rel;
      E e = Resolve(u(a, 0), m, u(a, 2), u(a, 3), &fs, &rel);
      if (e != E::Success) return e;
      FileStat st;
      e = fs->Stat(rel, (u(a, 1) & 1) != 0, &st);
      if (e != E::Success) return e;
      return PutStat(m, u(a, 4), st) ? E::Success : E::Fault;
    });
  if (name == "path_rename")
    return def({i32, i32, i32, i32, i32, i32}, [this, u](Caller&, Mem& m, Args a) {
      std::shared_ptr<FileSystem> fs_from, fs_to;
      std::string from, to;
      E e = Resolve(u(a, 0), m, u(a, 1), u(a, 2), &fs_from, &from);
      if (e != E::Success) return e;
      e = Resolve(u(a, 3), m, u(a, 4), u(a, 5), &fs_to, &to);
      if (e != E::Success) return e;
      if (fs_from != fs_to) return E::Xdev;
      return fs_from->Rename(from, to);
    });
  if (name == "poll_oneoff")
    return def({i32, i32, i32, i32}, [this, u](Caller& c, Mem&, Args a) {
      return PollOneoff(c, u(a, 0), u(a, 1), u(a, 2), u(a, 3));
    });
  if (name == "sched_yield")
    return def({}, [](Caller&, Mem&, Args) {
      std::this_thread::yield();
      return E::Success;
    });
  if (name == "proc_exit") {
    HostFunction f;
    f.Name = name;
    f.Type = FuncType{{i32}, {}};
    f.Fn = [](Caller&, Args a, std::span<Value>) -> Status {
      return Fail(Error::Of(ExitError{a[0].AsU32()}));
    };
    return f;
  }
  return std::nullopt;
}

std::shared_ptr<Wasi> NewWasi(const InstanceConfig& config) { return std::make_shared<Wasi>(config); }

std::optional<HostFunction> WasiFunction(const std::shared_ptr<Wasi>& wasi, const ImportEntry& import) {
  if (import.Kind != "func") return std::nullopt;
  if (auto f = wasi->Function(import.Name)) {
    // The function keeps the Wasi alive for as long as the instance holds it.
    auto keep = wasi;
    auto inner = std::move(f->Fn);
    f->Fn = [keep, inner](Caller& c, std::span<const Value> a, std::span<Value> r) { return inner(c, a, r); };
    return f;
  }
  if (import.Type.Results != std::vector<ValType>{ValType::I32}) return std::nullopt;
  HostFunction stub;
  stub.Name = import.Name;
  stub.Type = import.Type;
  stub.Fn = [](Caller&, std::span<const Value>, std::span<Value> r) -> Status {
    r[0] = Value::I32(static_cast<int32_t>(Errno::NoSys));
    return {};
  };
  return stub;
}

}  // namespace zar::wasm
