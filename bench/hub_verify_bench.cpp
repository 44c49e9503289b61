// The cost of verifying one signed hub request, beside its bare parts in the same run:
// VerifyRequest over pre-signed requests (1 KiB bodies) against the same two Ed25519
// checks and the same three statements (audience read, expired-nonce delete, nonce
// insert) on a connection of its own; then those parts against each other, so the
// signatures and the database are seen apart. Printed as `row | label | zar | peer |
// ratio | - |`, the median of alternating rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ed25519.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/sqlite.h"
#include "hub/sign.h"
#include "hub/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
constexpr int kRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Signed {
  hub::Request req;
  std::string body, msg, person, device, person_sig, device_sig, nonce;
};

std::function<Result<size_t>(char*, size_t)> bodyOf(const std::string& bytes) {
  return [&bytes, at = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, bytes.size() - at);
    std::copy_n(bytes.data() + at, k, buf);
    at += k;
    return k;
  };
}

bool signAll(std::vector<Signed>& out, const std::string& audience, const base::Ed25519KeyPair& p,
             const base::Ed25519KeyPair& d) {
  for (auto& s : out) {
    s.body = std::string(1024, 'b');
    s.req.Method = "PUT";
    s.req.RawPath = "/hub/v1/rooms/r/changesets";
    s.req.SetHeader("X-Zar-Multiplayer-Room", "r");
    s.req.SetHeader("Content-Type", "application/json");
    if (!hub::SignRequest(s.req, s.body, audience, p.PrivateKey, d.PrivateKey)) return false;
    auto msg = hub::RequestMessage(s.req, s.body);
    if (!msg) return false;
    s.msg = *msg;
    s.person = p.PublicKey;
    s.device = d.PublicKey;
    s.person_sig = *base::HexDecode(s.req.Header("X-Zar-Hub-Person-Signature"));
    s.device_sig = *base::HexDecode(s.req.Header("X-Zar-Hub-Device-Signature"));
    s.nonce = std::string(s.req.Header("X-Zar-Hub-Nonce"));
  }
  return true;
}

int run() {
  auto dir = base::MakeTempDir("zar-hub-bench-");
  auto peer_dir = base::MakeTempDir("zar-hub-bench-peer-");
  if (!dir || !peer_dir) return 1;
  auto store = hub::OpenStore(*dir);
  auto peer_store = hub::OpenStore(*peer_dir);  // only for its schema
  auto p = base::NewEd25519KeyPair();
  auto d = base::NewEd25519KeyPair();
  if (!store || !peer_store || !p || !d) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  (void)(*peer_store)->Close();
  auto audience = (*store)->HubAudience();
  base::sqlite::OpenOptions opts;
  opts.busy_timeout_ms = 5000;
  opts.foreign_keys = true;
  auto conn = base::sqlite::Conn::Open(*peer_dir + "/hub.sqlite", opts);
  if (!audience || !conn) return 1;

  std::vector<double> zar_rates, peer_rates, sig_us, stmt_us;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Signed> reqs(kRequests);
    if (!signAll(reqs, *audience, *p, *d)) {
      std::fprintf(stderr, "signing failed\n");
      return 1;
    }
    auto t0 = Clock::now();
    for (auto& s : reqs) {
      s.req.Body = bodyOf(s.body);
      if (!(*store)->VerifyRequest(s.req)) {
        std::fprintf(stderr, "verification failed\n");
        return 1;
      }
    }
    auto t1 = Clock::now();
    double sig = 0, stmt = 0;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (auto& s : reqs) {
      auto a = Clock::now();
      bool ok = base::VerifyEd25519(s.person, s.msg, s.person_sig).value_or(false) &&
                base::VerifyEd25519(s.device, s.msg, s.device_sig).value_or(false);
      auto b = Clock::now();
      auto st = conn->Prepare("SELECT value FROM hub_config WHERE key = 'auth_audience'");
      ok = ok && st && st->Step().value_or(false);
      st = {};
      ok = ok && conn->Exec("BEGIN IMMEDIATE") && conn->Run("DELETE FROM auth_nonces WHERE expires < ?", now) &&
           conn->Run("INSERT OR IGNORE INTO auth_nonces VALUES(?, ?, ?, ?)", base::HexEncode(s.person),
                     base::HexEncode(s.device), s.nonce, now + 300) &&
           conn->Changes() == 1 && conn->Exec("COMMIT");
      auto c = Clock::now();
      if (!ok) {
        std::fprintf(stderr, "bare parts failed\n");
        return 1;
      }
      sig += seconds(a, b);
      stmt += seconds(b, c);
    }
    auto t2 = Clock::now();
    zar_rates.push_back(kRequests / seconds(t0, t1));
    peer_rates.push_back(kRequests / seconds(t1, t2));
    sig_us.push_back(sig * 1e6 / kRequests);
    stmt_us.push_back(stmt * 1e6 / kRequests);
  }
  double zar = median(zar_rates), peer = median(peer_rates);
  std::printf("row | verified requests/s, 1 KiB body, VerifyRequest vs its bare parts | %.0f | %.0f | %.2fx | - |\n",
              zar, peer, zar / peer);
  double sig = median(sig_us), stmt = median(stmt_us);
  std::printf("row | us per request, two Ed25519 checks vs the three statements | %.1f | %.1f | %.2fx | - |\n", sig,
              stmt, sig / stmt);
  (void)(*store)->Close();
  (void)conn->Close();
  (void)base::RemoveAll(*dir);
  (void)base::RemoveAll(*peer_dir);
  return 0;
}

}  // namespace

int main() { return run(); }
