// What the sync benchmarks share: the median of rounds, failing loudly, bytes that do
// not compress, timing a shell command, a project with its binding, and the rows.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fsutil.h"
#include "remotes/contenthash.h"
#include "remotes/records.h"
#include "remotes/store/store.h"

namespace zar::remotesbench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void check(const Status& st, const std::string& what) {
  if (!st) die(what + ": " + st.error().Message());
}

// Bytes that do not compress or repeat, so no layer below can cheat.
inline std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(x >> (8 * j));
  }
  return out;
}

// Writes every dirty page to the disk, untimed, before a timed step: what the step
// before left for the writeback then never slows the next one down, whichever side
// that is.
inline void settle() { ::sync(); }

inline double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline double shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
  return seconds(t0);
}

// A project at root with a store holding remote and one folder binding of docs to it
// (prefix "site").
struct Side {
  std::string root;
  std::shared_ptr<remotes::Store> store;
  remotes::Remote remote;
  remotes::Binding binding;
};

inline Side project(const std::string& root, remotes::Remote remote) {
  Side s{.root = root, .remote = std::move(remote)};
  check(base::MkdirAll(root + "/.zevarizov"), "project");
  auto store = remotes::Store::Open(remotes::StorePath(root));
  if (!store) die(store.error().Message());
  s.store = *store;
  s.binding = {.ID = "b1", .RemoteID = s.remote.ID, .Kind = "folder", .Path = "@home/docs", .Prefix = "site"};
  check(s.store->InsertRemote(s.remote), "remote");
  check(s.store->InsertBinding(s.binding), "binding");
  return s;
}

// The small tree of the transport benchmarks: docs/ with 1,000 files of 4 KiB in 20
// folders; and the large one: docs/big.bin of 500 MB.
inline void writeSmallTree(const std::string& root) {
  for (int i = 0; i < 1000; ++i) {
    const std::string dir = root + "/docs/d" + std::to_string(i % 20);
    check(base::MkdirAll(dir), "mkdir");
    check(base::WriteFileAtomic(dir + "/f" + std::to_string(i) + ".bin", noise(4096, i)), "write");
  }
}
inline void writeBigTree(const std::string& root) {
  check(base::MkdirAll(root + "/docs"), "mkdir");
  check(base::WriteFileAtomic(root + "/docs/big.bin", noise(size_t{500} << 20, 7)), "write");
}

// "row | label | zar | peer | peer/zar | goal |" from the medians, in milliseconds.
inline void print(const char* label, const std::vector<double>& zar, const std::vector<double>& peer,
                  const char* goal) {
  const double z = median(zar) * 1000, c = median(peer) * 1000;
  std::printf("row | %s | %.1f ms | %.1f ms | %.2f | %s |\n", label, z, c, c / z, goal);
}

// The same row with the range of the rounds' own ratios (peer/zar of one round each)
// beside the ratio of the medians: "row | label | zar | peer | peer/zar (low-high over
// N rounds) | goal |".
inline void printRange(const char* label, const std::vector<double>& zar, const std::vector<double>& peer,
                       const char* goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < zar.size() && i < peer.size(); ++i) ratios.push_back(peer[i] / zar[i]);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const double z = median(zar) * 1000, c = median(peer) * 1000;
  std::printf("row | %s | %.1f ms | %.1f ms | %.2f (%.2f-%.2f over %zu rounds) | %s |\n", label, z, c, c / z, *low,
              *high, ratios.size(), goal);
}

// The floor of a large transfer, timed alone in the same run as the transfers: no push
// or pull of the file can take less than the one MD5 pass the sync record's digest
// needs (and the ETag an FTP or SFTP put answers), here over the file as the transfers
// find it, in the page cache.
struct Floor {
  std::vector<double> md5;

  void Time(const std::string& path) {
    settle();
    const auto t0 = Clock::now();
    auto sum = remotes::hashFile(path, "md5");
    md5.push_back(seconds(t0));
    if (!sum) die("md5: " + sum.error().Message());
  }

  // "row | floor: … | ms | | the best peer/zar it allows | |", beside the peer's medians.
  void Print(const std::vector<double>& peer_push, const std::vector<double>& peer_pull) const {
    const double m = median(md5) * 1000;
    std::printf("row | floor: MD5 of the same file alone | %.1f ms | | push %.2f, pull %.2f at best | |\n", m,
                median(peer_push) * 1000 / m, median(peer_pull) * 1000 / m);
  }
};

}  // namespace zar::remotesbench
