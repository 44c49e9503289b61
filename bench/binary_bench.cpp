// Binary transactions beside cp: a file (256 MiB by default) uploaded into a project
// through Engine::Binary().CreateBinary (staged, hashed, flushed, linked and indexed)
// and downloaded through OpenBinary (hashed, copied into a private snapshot, flushed,
// then read out to a file), beside `cp` of the same file and `cp` followed by `sync`
// of the copy (the engine flushes what it writes; cp alone does not), and one SHA-256
// pass over the file through the engine's own hash loop: every upload hashes its bytes
// once and every download twice (the two passes on two cores), so that row is the
// floor under both. All on one file system with warm caches. Prints the median of REPS
// runs and the ratio to cp (goal: within 1.5x).
//
//   binary_bench [MIB] [REPS] [ONLY]   MIB defaults to 256, REPS to 3; ONLY "upload" or
//                                      "download" runs that side alone (for a profiler)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/core/fingerprint.h"
#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/pathutil.h"

namespace {

namespace a = zar::app;
namespace b = zar::base;
using Clock = std::chrono::steady_clock;

// The upload's bytes, read from a file as a request body would arrive.
class FileSource : public a::BinarySource {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  zar::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) return zar::Fail("read source failed");
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeIt(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  fmt::print(stderr, "failed: {}\n", cmd);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const bool do_up = only != "download", do_down = only != "upload";
  const int64_t bytes = mib << 20;
  auto work = b::MakeTempDir("zar-binary-bench-");
  if (!work) return 1;
  const std::string src = b::Join(*work, "src.bin");
  const std::string root = b::Join(*work, "proj");
  if (!b::MkdirAll(b::Join(root, ".zevarizov")) ||
      !sh(fmt::format("head -c {} /dev/urandom > '{}'", bytes, src))) {
    return 1;
  }
  auto opened = a::Engine::Open(root);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().Message());
    return 1;
  }
  a::Engine& e = **opened;
  {
    // The default limit is 256 MiB; a larger run raises it up to the 1 GiB ceiling.
    auto lk = e.lock();
    e.core().changeConfigLocked(
        [bytes](zar::config::Config& cfg) { cfg.BinaryTransactions.MaxBytes = std::max<int64_t>(bytes, 1); });
  }
  const b::Context ctx = b::Context::Background();
  // Warm the cache of the source once.
  sh(fmt::format("cat '{}' > /dev/null", src));

  std::vector<double> up, down, cp, cp_sync, hash;
  // Where an upload's time goes: receiving and hashing, flushing the stage, and the
  // commit with its index update.
  std::vector<double> recv, flush, commit;
  // And a download's: the snapshot (both hashes and the copy, flushed), reading it out,
  // and closing the reader (which removes the snapshot; its blocks are freed later, off
  // the caller's thread).
  std::vector<double> snapshot, readout, close;
  auto upload = [&](const std::string& name, const a::BinaryProgressFunc& phases) {
    FileSource s(src);
    auto [res, st] = e.Binary().CreateBinary(ctx, "", name, &s, 0, phases);
    if (!st) fmt::print(stderr, "upload: {}\n", st.error().Message());
    return st.has_value();
  };
  // A download alone reads one file uploaded before the runs.
  if (!do_up && !upload("down-src.bin", {})) return 1;
  for (int i = 0; i < reps; ++i) {
    std::string name = do_up ? fmt::format("up-{}.bin", i) : "down-src.bin";
    Clock::time_point t0, t_valid, t_commit;
    a::BinaryProgressFunc phases = [&](const a::BinaryProgress& p) {
      if (p.Phase == "receiving" && p.Received == 0) t0 = Clock::now();
      if (p.Phase == "validating") t_valid = Clock::now();
      if (p.Phase == "committing") t_commit = Clock::now();
      if (p.Phase == "indexing") {
        auto now = Clock::now();
        recv.push_back(std::chrono::duration<double>(t_valid - t0).count());
        flush.push_back(std::chrono::duration<double>(t_commit - t_valid).count());
        commit.push_back(std::chrono::duration<double>(now - t_commit).count());
      }
    };
    if (do_up) up.push_back(timeIt([&] { return upload(name, phases); }));
    std::string out = b::Join(*work, fmt::format("down-{}.bin", i));
    if (do_down) down.push_back(timeIt([&] {
      auto t0 = Clock::now();
      auto snap = e.Binary().OpenBinary(ctx, name, 0);
      if (!snap) {
        fmt::print(stderr, "download: {}\n", snap.error().Message());
        return false;
      }
      auto t_open = Clock::now();
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::vector<char> buf(65536);
      for (;;) {
        auto n = snap->Reader->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) break;
      }
      ::close(fd);
      auto t_read = Clock::now();
      bool closed = snap->Reader->Close().has_value();
      snapshot.push_back(std::chrono::duration<double>(t_open - t0).count());
      readout.push_back(std::chrono::duration<double>(t_read - t_open).count());
      close.push_back(std::chrono::duration<double>(Clock::now() - t_read).count());
      return closed;
    }));
    // A closed snapshot's blocks are freed off the reader's thread; let them come back
    // (as a free-space check does) before the copies are timed, so they have the disk.
    if (do_down) (void)e.Binary().checkBinaryCapacity(root, 0, 0);
    hash.push_back(timeIt([&] {
      int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
      auto v = fd >= 0 ? a::fingerprint(ctx, fd) : zar::Result<std::string>(zar::Fail("open source failed"));
      if (fd >= 0) ::close(fd);
      return v.has_value();
    }));
    std::string copy = b::Join(*work, fmt::format("cp-{}.bin", i));
    cp.push_back(timeIt([&] { return sh(fmt::format("cp '{}' '{}'", src, copy)); }));
    std::string synced = b::Join(*work, fmt::format("cps-{}.bin", i));
    cp_sync.push_back(timeIt([&] { return sh(fmt::format("cp '{}' '{}' && sync '{}'", src, synced, synced)); }));
    (void)::unlink(copy.c_str());
    (void)::unlink(synced.c_str());
    (void)::unlink(out.c_str());
  }
  (void)e.Close();

  const double c = median(cp), cs = median(cp_sync);
  auto row = [&](const char* what, double s) {
    fmt::print("{:<24} {:>8.3f} s {:>9.1f} MiB/s {:>7.2f}x cp {:>7.2f}x cp+sync\n", what, s,
               static_cast<double>(mib) / s, s / c, s / cs);
  };
  fmt::print("{} MiB, median of {} runs\n", mib, reps);
  row("cp", c);
  row("cp + sync", cs);
  row("one SHA-256 pass", median(hash));
  if (do_up) {
    row("engine upload (create)", median(up));
    fmt::print("upload phases: receive+hash {:.3f} s, flush {:.3f} s, commit+index {:.3f} s\n", median(recv),
               median(flush), median(commit));
  }
  if (do_down) {
    row("engine download (read)", median(down));
    fmt::print("download phases: snapshot {:.3f} s, read-out {:.3f} s, close {:.3f} s\n", median(snapshot),
               median(readout), median(close));
  }
  (void)b::RemoveAll(*work);
  return 0;
}
