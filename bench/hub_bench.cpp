// `zar hub serve` on 127.0.0.1 under signed clients, each with its own keys, all
// members of one room:
// - changeset throughput: 2, 10 and 50 clients each submit 200 one-file changesets
//   (upload status, one PUT of 1 KiB, the changeset on the base its previous answer
//   gave); changesets per second and p50/p99 of one such cycle. Again with 10 clients
//   into a room that already holds 10,000 revisions.
// - live relay: 2, 10 and 50 sockets joined to one note; one sends a 4 KiB livedoc_sync
//   every 50 ms for 10 s; p50/p99 until each other socket has it. Beside it, the
//   presence broadcast of one heartbeat to the same sockets.
// Goals, printed as ratios: throughput at 50 clients >= at 10; the 10,000-revision run
// >= half the empty room's; p99 relay at 50 sockets <= 4x the p99 at 2.
// The hub is the program beside this one (or $ZAR_BIN). Rows: `row | label | value |`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zar_bin.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "hub/server.h"
#include "hub/sign.h"
#include "hub/store.h"
#include "net/client.h"
#include "net/websocket.h"

namespace {

using namespace zar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPerClient = 200;
constexpr int64_t kFullRoom = 10000;

struct Identity {
  base::Ed25519KeyPair person, device;
  std::string P() const { return base::HexEncode(person.PublicKey); }
  std::string D() const { return base::HexEncode(device.PublicKey); }
};

Identity newIdentity() { return {*base::NewEd25519KeyPair(), *base::NewEd25519KeyPair()}; }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string audience;
std::string base_url;

int send(const Identity& who, const std::string& method, const std::string& target, const std::string& body,
         std::string* answer = nullptr, const std::string& room_header = {}) {
  hub::Request req;
  req.Method = method;
  const size_t q = target.find('?');
  req.RawPath = target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = target.substr(q + 1);
  if (!room_header.empty()) req.Headers.push_back({"X-Zar-Multiplayer-Room", room_header});
  if (!hub::SignRequest(req, body, audience, who.person.PrivateKey, who.device.PrivateKey)) return 0;
  net::FetchOptions opts;
  opts.Timeout = 30s;
  for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
  auto res = net::Do(base::Context::Background(), method, base_url + target, body, opts);
  if (!res) {
    if (answer) *answer = res.error().Message();
    return 0;
  }
  if (answer) *answer = res->Body;
  return res->Status;
}

// A room with owner and the others admitted as editors, and `revisions` revisions
// already in it; made on the store before the hub opens it.
std::string makeRoom(hub::Store& store, const std::vector<Identity>& ids, int64_t revisions) {
  auto ctx = base::Context::Background();
  auto room = store.CreateRoom(ctx, "", {hub::Member{ids[0].P(), ids[0].D()}});
  if (!room) return {};
  for (size_t i = 1; i < ids.size(); ++i) {
    auto inv = store.CreateInvite(ctx, room->ID, ids[0].P(), ids[0].D(), "editor", 0);
    if (!inv || !store.AcceptInvite(ctx, inv->Token, ids[i].P(), ids[i].D())) return {};
  }
  for (int64_t n = 0; n < revisions; ++n) {
    hub::Changeset cs;
    cs.ID = room->ID + "-fill-" + std::to_string(n);
    cs.RoomID = room->ID;
    cs.BaseRevision = n;
    cs.AuthorPerson = ids[0].P();
    cs.AuthorDevice = ids[0].D();
    cs.Operations = {{"create", "fill/" + std::to_string(n) + ".txt", "", "sha256:" + base::Sha256Hex(cs.ID)}};
    if (!store.SubmitChangeset(ctx, cs)) return {};
  }
  return room->ID;
}

struct Throughput {
  double per_second = 0, p50 = 0, p99 = 0;
  int failures = 0;
};

Throughput changesets(const std::vector<Identity>& ids, size_t clients, const std::string& room, int64_t start) {
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<int> failures{0};
  std::map<std::string, int> reasons;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int64_t base = start;
      std::vector<double> mine;
      std::string content(1024, 'x');
      for (int n = 0; n < kPerClient; ++n) {
        const std::string tag = room + "/" + std::to_string(c) + "/" + std::to_string(n);
        content.replace(0, tag.size(), tag);
        const std::string hash = base::Sha256Hex(content);
        const auto s = Clock::now();
        std::string answer;
        // The first step that failed, with its status and answer, for the failure tally.
        std::string failed;
        auto step = [&](const char* name, int want, int got) {
          if (got == want) return true;
          failed = std::string(name) + " " + std::to_string(got) + ": " + answer.substr(0, 160);
          return false;
        };
        bool ok = step("status", 200, send(ids[c], "GET", "/hub/v1/blobs/" + hash + "/status", "", &answer, room)) &&
                  step("put", 204, send(ids[c], "PUT", "/hub/v1/blobs/" + hash, content, &answer, room));
        if (ok) {
          hub::Changeset cs;
          cs.ID = *base::RandomHex(32);
          cs.BaseRevision = base;
          cs.AuthorPerson = ids[c].P();
          cs.AuthorDevice = ids[c].D();
          cs.Operations = {{"create", "c" + std::to_string(c) + "/" + tag.substr(room.size() + 1) + ".txt", "",
                            "sha256:" + hash}};
          ok = step("changeset", 201,
                    send(ids[c], "POST", "/hub/v1/rooms/" + room + "/changesets", *json::Encode(cs), &answer));
        }
        if (!ok) {
          ++failures;
          std::lock_guard l(mu);
          ++reasons[failed];
          continue;
        }
        mine.push_back(ms(Clock::now() - s));
        hub::SubmitChangesetResponse r;
        if (json::Decode(answer, r)) base = r.Revision;
      }
      std::lock_guard l(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& [why, n] : reasons) std::fprintf(stderr, "failed %d x: %s\n", n, why.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(lat.size()) / secs, pct(lat, 0.5), pct(lat, 0.99), failures.load()};
}

std::unique_ptr<net::WebSocket> events(const Identity& who, const std::string& room) {
  hub::Request req;
  req.Method = "GET";
  req.RawPath = "/hub/v1/rooms/" + room + "/events";
  req.RawQuery = "after=999999999";
  if (!hub::SignRequest(req, "", audience, who.person.PrivateKey, who.device.PrivateKey)) return nullptr;
  net::DialOptions opts;
  for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
  std::string url = "ws" + base_url.substr(4) + req.Target();
  auto ws = net::DialWebSocket(base::Context::Background(), url, opts);
  if (!ws) {
    std::fprintf(stderr, "dial: %s\n", ws.error().Message().c_str());
    return nullptr;
  }
  return std::move(*ws);
}

struct Relay {
  double p50 = 0, p99 = 0, presence_p50 = 0, presence_p99 = 0;
  size_t lost = 0, presence_lost = 0;
};

// The number right after key in a message, or -1.
int numberAfter(const std::string& m, std::string_view key) {
  const size_t at = m.find(key);
  if (at == std::string::npos) return -1;
  int n = -1;
  if (std::sscanf(m.c_str() + at + key.size(), "%d", &n) != 1) return -1;
  return n;
}

Relay relay(const std::vector<Identity>& ids, size_t sockets, const std::string& room) {
  constexpr int kSends = 200;  // every 50 ms for 10 s
  constexpr int kRounds = 20;  // heartbeats, 100 ms apart
  std::vector<std::unique_ptr<net::WebSocket>> ws;
  for (size_t i = 0; i < sockets; ++i) {
    ws.push_back(events(ids[i], room));
    if (!ws.back()) return {};
  }
  // When each sync and heartbeat left, in nanoseconds after t0. The readers take its
  // number out of the message: the payload's first bytes, the display name's suffix.
  const auto t0 = Clock::now();
  auto since = [t0](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
  };
  std::vector<std::atomic<int64_t>> sent(kSends), beat(kRounds);
  std::mutex mu;
  std::vector<double> lat, presence_lat;
  std::atomic<size_t> joined{0}, received{0}, presence_received{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < sockets; ++i) {
    readers.emplace_back([&, i] {
      std::vector<bool> seen(kSends), seen_round(kRounds);
      // No read deadline: one that passes ends the socket, and the sender hears no
      // syncs of its own. The sockets end with Abort once the run is over.
      for (;;) {
        auto m = ws[i]->Read();
        if (!m) return;
        const int64_t at = since(Clock::now());
        if (m->starts_with(R"({"type":"livedoc_sync")")) {
          const size_t p = m->find(R"("payload":")");
          if (p == std::string::npos) continue;
          auto raw = base::Base64Decode(m->substr(p + 11, m->find('"', p + 11) - p - 11));
          if (!raw || raw->size() < 4) continue;
          int n = 0;
          std::memcpy(&n, raw->data(), 4);
          if (n < 0 || n >= kSends || seen[n]) continue;
          seen[n] = true;
          ++received;
          std::lock_guard l(mu);
          lat.push_back(static_cast<double>(at - sent[n].load()) / 1e6);
        } else if (m->starts_with(R"({"type":"presence")")) {
          const int r = numberAfter(*m, R"("displayName":"bench-)");
          if (r < 0 || r >= kRounds || seen_round[r]) continue;
          seen_round[r] = true;
          ++presence_received;
          std::lock_guard l(mu);
          presence_lat.push_back(static_cast<double>(at - beat[r].load()) / 1e6);
        } else if (m->starts_with(R"({"type":"livedoc_join")") && m->find(R"("ok":true)") != std::string::npos) {
          ++joined;
        }
      }
    });
  }
  // Polls until pred holds, for at most limit.
  auto await = [](auto pred, Clock::duration limit) {
    for (const auto end = Clock::now() + limit; !pred() && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  };
  for (auto& w : ws) (void)w->WriteText(R"({"type":"livedoc_join","path":"bench.note"})");
  await([&] { return joined.load() == sockets; }, 30s);

  std::string payload(3072, '\0');  // 4 KiB once encoded
  for (int n = 0; n < kSends; ++n) {
    std::memcpy(payload.data(), &n, 4);
    const std::string msg =
        R"({"type":"livedoc_sync","path":"bench.note","payload":")" + base::Base64Encode(payload) + R"("})";
    const auto at = Clock::now();
    sent[n] = since(at);
    (void)ws[0]->WriteText(msg);
    std::this_thread::sleep_until(at + 50ms);
  }
  const size_t expected = static_cast<size_t>(kSends) * (sockets - 1);
  await([&] { return received.load() == expected; }, 5s);
  for (int r = 0; r < kRounds; ++r) {
    const auto at = Clock::now();
    beat[r] = since(at);
    (void)ws[0]->WriteText(R"({"type":"heartbeat","displayName":"bench-)" + std::to_string(r) + R"("})");
    std::this_thread::sleep_until(at + 100ms);
  }
  // The sender hears the presence list too.
  const size_t presence_expected = static_cast<size_t>(kRounds) * sockets;
  await([&] { return presence_received.load() == presence_expected; }, 5s);
  for (auto& w : ws) w->Abort();
  for (auto& t : readers) t.join();
  Relay out{pct(lat, 0.5), pct(lat, 0.99), pct(presence_lat, 0.5), pct(presence_lat, 0.99)};
  out.lost = expected - received.load();
  out.presence_lost = presence_expected - presence_received.load();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // With an argument, only the part it names runs: "changesets" or "relay".
  const std::string only = argc > 1 ? argv[1] : "";
  const bool run_changesets = only.empty() || only == "changesets";
  const bool run_relay = only.empty() || only == "relay";
  // Rows appear as they are measured, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::fprintf(stderr, "setting up rooms (one of %lld revisions)...\n", static_cast<long long>(kFullRoom));
  const std::string zar_bin = bench::ZarBinary();
  if (zar_bin.empty()) return 1;
  char tmpl[] = "/tmp/zar-hub-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string data = std::string(tmpl) + "/data";

  std::vector<Identity> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(newIdentity());
  std::string rooms[4];  // 2, 10, 50 clients into empty rooms; 10 into the full one
  std::string live[3];
  {
    auto store = hub::OpenStore(data);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
      return 1;
    }
    for (auto& r : rooms) r = makeRoom(**store, ids, 0);
    if (run_changesets) rooms[3] = makeRoom(**store, ids, kFullRoom);
    for (auto& r : live) r = makeRoom(**store, ids, 0);
    audience = *(*store)->HubAudience();
    (void)(*store)->Close();
  }

  // A free port, then the hub on it.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  base_url = "http://" + listen;
  pid_t hub = ::fork();
  if (hub == 0) {
    ::execl(zar_bin.c_str(), zar_bin.c_str(), "hub", "serve", "--data", data.c_str(), "--listen", listen.c_str(),
            nullptr);
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    net::FetchOptions o;
    o.Timeout = 200ms;
    auto r = net::Get(base::Context::Background(), base_url + "/hub/v1/status", o);
    up = r && r->Status == 200;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    std::fprintf(stderr, "the hub did not start (%s)\n", zar_bin.c_str());
    ::kill(hub, SIGKILL);
    return 1;
  }

  const size_t counts[3] = {2, 10, 50};
  if (run_changesets) {
    Throughput t[3];
    for (int i = 0; i < 3; ++i) {
      t[i] = changesets(ids, counts[i], rooms[i], 0);
      std::printf("row | changesets/s, %zu clients, empty room | %.0f | p50 %.1f ms | p99 %.1f ms | failures %d |\n",
                  counts[i], t[i].per_second, t[i].p50, t[i].p99, t[i].failures);
    }
    Throughput full = changesets(ids, 10, rooms[3], kFullRoom);
    std::printf(
        "row | changesets/s, 10 clients, room of 10,000 revisions | %.0f | p50 %.1f ms | p99 %.1f ms | failures %d |\n",
        full.per_second, full.p50, full.p99, full.failures);
    std::printf("row | throughput 50 clients / 10 clients (goal >= 1.00) | %.2f |\n",
                t[2].per_second / t[1].per_second);
    std::printf("row | throughput 10,000 revisions / empty, 10 clients (goal >= 0.50) | %.2f |\n",
                full.per_second / t[1].per_second);
  }
  if (run_relay) {
    Relay r[3];
    for (int i = 0; i < 3; ++i) {
      r[i] = relay(ids, counts[i], live[i]);
      std::printf("row | live relay, %zu sockets, 4 KiB every 50 ms | p50 %.2f ms | p99 %.2f ms | lost %zu |\n",
                  counts[i], r[i].p50, r[i].p99, r[i].lost);
      std::printf("row | presence broadcast, %zu sockets | p50 %.2f ms | p99 %.2f ms | lost %zu |\n", counts[i],
                  r[i].presence_p50, r[i].presence_p99, r[i].presence_lost);
    }
    std::printf("row | relay p99 50 sockets / 2 sockets (goal <= 4.00) | %.2f |\n",
                r[0].p99 > 0 ? r[2].p99 / r[0].p99 : 0.0);
  }

  ::kill(hub, SIGTERM);
  ::waitpid(hub, nullptr, 0);
  (void)base::RemoveAll(tmpl);
  return 0;
}
