// Launch preparation and the launch bundle beside cat: a 64 MiB test-preview program is
// prepared (hashed, inspected, read whole) and its bundle written into a pipe drained by
// `cat > /dev/null`, in a child process of its own so its peak resident memory is the
// launch's; beside it, `cat` of the same file into the same kind of pipe. Prints the
// median time of REPS runs of each, the ratio (goal: within 3x) and the launch's peak
// resident memory over the source size (goal: at most 3.2).
//
//   executable_launch_bench [MIB] [REPS]   MIB defaults to 64, REPS to 3
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "executable/bundle_wire.h"
#include "executable/launch.h"

namespace {

namespace b = zar::base;
namespace x = zar::executable;
using Clock = std::chrono::steady_clock;

// Runs fn in a child; its wall time in ms and its peak resident memory in bytes.
template <class F>
std::pair<double, long> inChild(F fn) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {ms, ru.ru_maxrss * 1024};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 64;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  auto tmp = b::MakeTempDir("zar-launch-bench-");
  if (!tmp) return 1;
  const std::string path = b::Join(*tmp, "game.tprev");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::string chunk(1 << 20, 'g');
    std::string head = "ZAR-TEST-PREVIEW\n0";
    std::copy(head.begin(), head.end(), chunk.begin());
    for (int64_t i = 0; i < mib; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      if (i == 0) std::fill(chunk.begin(), chunk.begin() + head.size(), 'g');
    }
    std::fclose(f);
  }
  const int64_t size = mib << 20;
  (void)std::system(("cat '" + path + "' > /dev/null").c_str());

  std::vector<double> ours, peer;
  long peak = 0;
  for (int i = 0; i < reps; ++i) {
    auto [ms, rss] = inChild([&] {
      x::LaunchRequest req;
      req.Rel = "game.tprev";
      req.ProfileID = "test-launch";
      req.ArtifactsSalt = std::string(32, 's');
      auto bundle = x::PrepareLaunchProject(b::Context::Background(), *tmp, *tmp, {true, false}, req);
      if (!bundle) return false;
      FILE* pipe = ::popen("cat > /dev/null", "w");
      if (!pipe) return false;
      auto st = x::WriteLaunchBundle(
          [&](std::span<const std::string_view> pieces) -> zar::Status {
            for (std::string_view d : pieces) {
              if (std::fwrite(d.data(), 1, d.size(), pipe) != d.size()) return zar::Fail("write failed");
            }
            return {};
          },
          *bundle);
      return ::pclose(pipe) == 0 && st.has_value();
    });
    ours.push_back(ms);
    peak = std::max(peak, rss);
    auto [cat_ms, cat_rss] = inChild([&] { return std::system(("cat '" + path + "' | cat > /dev/null").c_str()) == 0; });
    (void)cat_rss;
    peer.push_back(cat_ms);
  }
  double o = median(ours), p = median(peer);
  fmt::print("launch of {} MiB: prepare+write {:8.1f} ms   cat {:8.1f} ms   ratio {:.2f}\n", mib, o, p, o / p);
  fmt::print("peak resident memory {:.1f} MiB = {:.2f} x the source\n", peak / 1048576.0, double(peak) / double(size));
  (void)b::RemoveAll(*tmp);
  return 0;
}
