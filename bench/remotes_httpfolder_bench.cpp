// Push and pull through the HTTP-folder transport against the dumb HTTP folder server
// side on 127.0.0.1 (the project's own server in this process), beside a shell loop of
// curl, one process per file (`curl -T` with the key and the SHA-256 header computed
// by sha256sum, then `curl -o`), in the same run: 1,000 files of 4 KiB and one file of
// 32 MiB (the protocol's largest PUT). zar's times include both manifest fetches of
// each run, hashing and recording every file. Then one manifest of 10,000 files of
// 64 KiB fetched through the adapter, beside sha256sum over the same files: every
// manifest rehashes the folder. Printed as `row | label | zar | peer | peer/zar | goal |`,
// medians of alternating rounds (1 means as fast as the peer).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "net/server.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/httpfolder/httpfolder.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/store/store.h"
#include "remotes_bench.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;

constexpr const char* kKey = "bench-key-of-the-served-folder";

// Written without a flush to disk, as the peers' files are.
void writePlain(const std::string& path, const std::string& bytes) {
  check(base::MkdirAll(base::Dir(path)), "mkdir");
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write " + path);
  ::close(fd);
}

// The served folder; the first path segment of a request picks its subfolder, so each
// round and each client has a folder of its own.
struct Served {
  std::string root;
  std::unique_ptr<net::Server> server;
  std::thread thread;
  int port = 0;

  explicit Served(std::string r) : root(std::move(r)) {
    server = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& req) {
      remotes::ServeDumbHTTP(w, req, req.Path, root, kKey, true, true, "");
    });
    check(server->Listen("127.0.0.1:0"), "listen");
    const std::string addr = server->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Served() {
    server->Close();
    thread.join();
  }
  std::string URL(const std::string& folder) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + folder + "/";
  }
};

std::shared_ptr<remotes::HTTPFolder> dial(const remotes::Remote& r) {
  auto a = remotes::DialHTTPFolder(kKey, r);
  if (!a) die(a.error().Message());
  return *a;
}

struct Times {
  std::vector<double> push, pull, curlOut, curlBack;
};

void round(const std::string& work, const std::string& src, const Served& served, int n, int files, Times& t) {
  const std::string back = work + "/back", curled = work + "/curled";
  check(base::RemoveAll(back), "clean");
  check(base::RemoveAll(curled), "clean");
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  const remotes::Remote remote{.ID = "r1", .Name = "r", .Provider = "http-folder",
                               .Endpoint = served.URL("zar" + std::to_string(n))};
  Side out = project(src, remote);
  auto t0 = Clock::now();
  {
    auto a = dial(out.remote);
    auto pushed = remotes::PushReport({}, *out.store, src, *a, {}, out.binding, out.remote);
    check(pushed.status, "push");
    if (pushed.result.Uploaded != files) die("push left files out");
  }
  t.push.push_back(seconds(t0));
  check(out.store->Close(), "close");

  Side in = project(back, remote);
  t0 = Clock::now();
  {
    auto a = dial(in.remote);
    auto pulled = remotes::PullReport({}, *in.store, back, *a, {}, in.binding, in.remote);
    check(pulled.status, "pull");
    if (pulled.result.Downloaded != files) die("pull did not get what push sent");
  }
  t.pull.push_back(seconds(t0));
  check(in.store->Close(), "close");

  // Without the final "/", to which curl -T would add the file's name.
  std::string url = served.URL("curl" + std::to_string(n));
  url.pop_back();
  const std::string key = std::string("-H 'X-Zar-Sync-Key: ") + kKey + "'";
  t.curlOut.push_back(shell("cd " + src + "/docs && find . -type f -printf '%P\\n' | while read -r f; do "
                            "h=$(sha256sum \"$f\" | cut -d' ' -f1); curl -sSf -o /dev/null " + key +
                            " -H \"X-Zar-Sync-Hash: sha256:$h\" -T \"$f\" \"" + url + "?op=file&path=site/$f\"; done"));
  t.curlBack.push_back(shell("cd " + src + "/docs && find . -type f -printf '%P\\n' | while read -r f; do "
                             "curl -sSf --create-dirs " + key + " -o \"" + curled + "/$f\" \"" + url +
                             "?op=file&path=site/$f\"; done"));
}

}  // namespace

int main(int argc, char** argv) {
  // "small", "big" or "manifest" runs one part only.
  const std::string only = argc > 1 ? argv[1] : "";
  auto dir = base::MakeTempDir("zar-httpfolder-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;
  Served served(work + "/served");
  check(base::MkdirAll(served.root), "mkdir");
  int n = 0;

  if (only.empty() || only == "small") {
    const std::string small = work + "/small";
    for (int i = 0; i < 1000; ++i) {
      writePlain(small + "/docs/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin", noise(4096, i));
    }
    Times ts;
    for (int r = 0; r < 3; ++r) round(work, small, served, n++, 1000, ts);
    print("push 1000 x 4 KiB", ts.push, ts.curlOut, ">= 1");
    print("pull 1000 x 4 KiB", ts.pull, ts.curlBack, ">= 1");
    check(base::RemoveAll(small), "clean");
  }

  if (only.empty() || only == "big") {
    const std::string big = work + "/big";
    writePlain(big + "/docs/big.bin", noise(static_cast<size_t>(remotes::kDumbHTTPMaxPut), 7));
    Times tb;
    for (int r = 0; r < 3; ++r) round(work, big, served, n++, 1, tb);
    print("push 1 x 32 MiB", tb.push, tb.curlOut, ">= 1");
    print("pull 1 x 32 MiB", tb.pull, tb.curlBack, ">= 1");
    check(base::RemoveAll(big), "clean");
  }

  if (only.empty() || only == "manifest") {
    const std::string folder = served.root + "/many";
    for (int i = 0; i < 10000; ++i) {
      writePlain(folder + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin", noise(65536, i));
    }
    auto a = dial({.ID = "r1", .Provider = "http-folder", .Endpoint = served.URL("many")});
    std::vector<double> zar, peer;
    for (int r = 0; r < 3; ++r) {
      auto t0 = Clock::now();
      auto m = a->Manifest({}, "", "");
      check(m ? Status{} : Status(std::unexpected(m.error())), "manifest");
      if (m->Files.size() != 10000) die("manifest is short");
      zar.push_back(seconds(t0));
      peer.push_back(shell("cd " + folder + " && find . -type f -print0 | xargs -0 sha256sum >/dev/null"));
    }
    print("manifest 10000 x 64 KiB", zar, peer, ">= 0.8");
  }

  check(base::RemoveAll(work), "clean");
  return 0;
}
