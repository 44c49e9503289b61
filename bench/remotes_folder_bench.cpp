// Push and pull through the folder transport beside `cp -r` of the same tree, in the
// same run: 1,000 files of 4 KiB, and one file of 500 MB. Push copies the project's
// tree to a fresh remote folder (hashing each file and recording it in the sync store);
// pull copies the remote back into a fresh project; cp -r does the same two copies.
// Printed as `row | label | zar | cp -r | cp/zar | goal |`, the median of alternating
// rounds (a ratio of 1 means as fast as cp -r).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remotes_bench.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "remotes/folder/folder.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;


remotes::Remote folderRemote(const std::string& dir) {
  return {.ID = "r1", .Name = "r", .Provider = "folder", .Endpoint = dir, .Bucket = "b"};
}

struct Times {
  std::vector<double> push, pull, cp_out, cp_back;
};

// One round over the tree under src/docs: push and pull, then cp -r out and back.
void round(const std::string& work, const std::string& src, Times& t) {
  const std::string remote = work + "/remote", back = work + "/back";
  check(base::RemoveAll(remote), "clean");
  check(base::RemoveAll(back), "clean");
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  Side out = project(src, folderRemote(remote));
  auto folder = remotes::OpenFolder(src, out.remote);
  if (!folder) die(folder.error().Message());
  auto t0 = Clock::now();
  auto pushed = remotes::PushReport({}, *out.store, src, **folder, {}, out.binding, out.remote);
  t.push.push_back(seconds(t0));
  check(pushed.status, "push");
  check(out.store->Close(), "close");

  Side in = project(back, folderRemote(remote));
  auto folder2 = remotes::OpenFolder(back, in.remote);
  if (!folder2) die(folder2.error().Message());
  t0 = Clock::now();
  auto pulled = remotes::PullReport({}, *in.store, back, **folder2, {}, in.binding, in.remote);
  t.pull.push_back(seconds(t0));
  check(pulled.status, "pull");
  check(in.store->Close(), "close");
  if (pulled.result.Downloaded != pushed.result.Uploaded) die("pull did not get what push sent");

  check(base::RemoveAll(remote), "clean");
  check(base::RemoveAll(back), "clean");
  t.cp_out.push_back(shell("cp -r '" + src + "/docs' '" + remote + "'"));
  t.cp_back.push_back(shell("cp -r '" + remote + "' '" + back + "'"));
}

}  // namespace

int main(int argc, char** argv) {
  // "small" or "big" runs one half only.
  const std::string only = argc > 1 ? argv[1] : "";
  auto dir = base::MakeTempDir("zar-folder-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;

  const std::string small = work + "/small";
  for (int i = 0; i < (only == "big" ? 0 : 1000); ++i) {
    const std::string path = small + "/docs/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
    check(base::MkdirAll(base::Dir(path)), "mkdir");
    check(base::WriteFileAtomic(path, noise(4096, i)), "write");
  }
  if (only != "big") {
    Times ts;
    for (int r = 0; r < 3; ++r) round(work, small, ts);
    print("push 1000 x 4 KiB", ts.push, ts.cp_out, ">= 0.5");
    print("pull 1000 x 4 KiB", ts.pull, ts.cp_back, ">= 0.5");
  }
  check(base::RemoveAll(small), "clean");
  if (only == "small") {
    check(base::RemoveAll(work), "clean");
    return 0;
  }

  const std::string big = work + "/big";
  check(base::MkdirAll(big + "/docs"), "mkdir");
  check(base::WriteFileAtomic(big + "/docs/big.bin", noise(size_t{500} << 20, 7)), "write");
  Times tb;
  for (int r = 0; r < 3; ++r) round(work, big, tb);
  print("push 1 x 500 MB", tb.push, tb.cp_out, ">= 0.5");
  print("pull 1 x 500 MB", tb.pull, tb.cp_back, ">= 0.5");

  check(base::RemoveAll(work), "clean");
  return 0;
}
