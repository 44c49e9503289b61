// The public object URLs of remote sync in a site compile: a site of N pages, each
// showing its own image, compiled in a project whose sync store holds M object rows
// (the pages' images among them, pushed to a remote with a public base, so every image
// link becomes the remote's URL), beside the same compile in a project with no sync
// store, alternating in one run. Prints the median of each and their ratio.
//
//   sync_public_url_bench [PAGES] [OBJECTS] [ROUNDS]     defaults 2000, 10000 and 5
//
// The projects are fresh folders under $TMPDIR (or /tmp).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/site/project_site.h"
#include "app/sync/project_sync.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "project/init.h"
#include "remotes/store/store.h"

namespace {

namespace b = zar::base;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void write(const std::string& path, const std::string& data) {
  (void)b::MkdirAll(b::Dir(path));
  if (auto ok = b::WriteFileAtomic(path, data); !ok) die(fmt::format("write {}: {}", path, ok.error().Message()));
}

std::shared_ptr<zar::app::Engine> makeProject(const std::string& root, int pages) {
  zar::project::InitResult init = zar::project::InitWith(root, zar::project::DefaultInitOptions(root));
  if (!init.Err) die("init: " + init.Err.error().Message());
  std::string nodes = R"({"id":"home","type":"page","title":"Home"})";
  for (int i = 0; i < pages; ++i) {
    write(b::Join(root, fmt::format("images/i{}.jpg", i)), fmt::format("image {}", i));
    nodes += fmt::format(R"(,{{"id":"p{0}","type":"page","parent":"home","title":"Page {0}",)"
                         R"("slots":{{"body":{{"file":"images/i{0}.jpg"}}}}}})",
                         i);
  }
  write(b::Join(root, "site.sitetree"), R"({"root":"home","nodes":[)" + nodes + "]}");
  auto opened = zar::app::Engine::Open(root);
  if (!opened) die("open: " + opened.error().Message());
  return *opened;
}

void fillStore(zar::app::Engine& e, const std::string& remote_dir, int objects) {
  auto r = e.Sync().AddRemote(
      {.Name = "cdn", .Provider = "folder", .Endpoint = remote_dir, .PublicBase = "https://cdn.test/"});
  if (!r) die("remote: " + r.error().Message());
  auto bound = e.Sync().AddBinding(r->ID, "images", "pub");
  if (!bound) die("bind: " + bound.error().Message());
  auto lk = e.lock();
  auto st = e.Sync().ensureRemotesStore(false);
  if (!st || !*st) die("store");
  for (int i = 0; i < objects; ++i) {
    zar::remotes::Object o{.BindingID = bound->ID, .Path = fmt::format("images/i{}.jpg", i),
                           .RemoteKey = fmt::format("pub/i{}.jpg", i), .ETag = "e", .Size = 8,
                           .LastPush = b::Time::Now()};
    if (auto ok = (*st)->UpsertObject(o); !ok) die("object: " + ok.error().Message());
  }
}

double compileMs(zar::app::Engine& e) {
  auto t0 = Clock::now();
  zar::app::CompileOutcome out = e.Site().Compile("site.sitetree", "");
  if (!out.status) die("compile: " + out.status.error().Message());
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int objects = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  auto tmp = b::MakeTempDir("zar-sync-url-bench-");
  if (!tmp) return 1;
  auto plain = makeProject(b::Join(*tmp, "plain"), pages);
  auto synced = makeProject(b::Join(*tmp, "synced"), pages);
  (void)b::MkdirAll(b::Join(*tmp, "remote"));
  fillStore(*synced, b::Join(*tmp, "remote"), objects);

  // One compile each first: the caches of the index and the type registry are warm.
  (void)compileMs(*plain);
  (void)compileMs(*synced);
  const std::string page = b::ReadFileLimited(b::Join(*tmp, "synced", "site", "p7", "index.html"), 1 << 20).value_or("");
  if (page.find("https://cdn.test/pub/i7.jpg") == std::string::npos) die("the synced site links no remote image");
  std::vector<double> a, s;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(compileMs(*plain));
    s.push_back(compileMs(*synced));
  }
  fmt::print("{} pages, {} object rows, {} rounds\n", pages, objects, rounds);
  fmt::print("{:<24} {:>10.1f} ms\n", "no sync store", median(a));
  fmt::print("{:<24} {:>10.1f} ms\n", "sync store", median(s));
  fmt::print("{:<24} {:>10.2f}x\n", "ratio", median(s) / median(a));
  (void)plain->Close();
  (void)synced->Close();
  (void)b::RemoveAll(*tmp);
  return 0;
}
