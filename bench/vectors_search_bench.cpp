// Meaning search through the engine beside the sqlite3 shell, in one run: a project whose
// index over the whole project holds 50,000 chunks embedded with the built-in model;
// 500 SearchVectors calls (k 20) in one process (each opens the index, resolves its
// model, encodes the query and runs the KNN join), against the same 500 KNN statements
// with the query vectors computed beforehand, typed into one shell session that loads
// vec0 once. Reported in microseconds per query: the engine's whole call, the encoding
// part of it (the same 500 queries encoded alone), and the shell's statement; the ratio
// is the engine's time over the shell's (goal: at most 1.5).
// Then whole commands, in alternating order over rounds (medians in milliseconds): `zar
// search --meaning QUERY` with the built-in vectors plugin enabled, beside a sqlite3 shell
// started afresh that loads vec0 and runs the same KNN with the query vector computed
// beforehand, for the 100 nearest chunks a meaning search asks for (goal: at most 1.2x),
// and beside the word search `zar search QUERY` (goal: at most 1.5x); a last row puts
// that shell's KNN alone beside the word search, the least the meaning search can cost
// next to it. Then over HTTP: `zar serve` on the project answers `GET /api/v1/search?
// mode=meaning&q=QUERY`, one request at a time, its route's own time (Server-Timing) and
// the client's whole request (curl's time_total) beside that fresh shell's KNN in the
// same rounds (goal: at most 1.1x). Printed as `row | label | zar | peer | ratio | goal |`.
// Needs the sqlite3 shell, curl and the built zar; ZAR_PORT picks the server's port
// (default 17361).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <cctype>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "../tests/support/zipwriter.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/plugins/project_plugins.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "embed/encode.h"
#include "files/scan/scanner.h"
#include "measure.h"
#include "plugins/lifecycle/grants.h"
#include "vectors/store.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;
namespace sq = base::sqlite;

constexpr int kChunks = 50000;
constexpr int kChunksPerFile = 10;
constexpr int kQueries = 500;
constexpr int kRounds = 15;
// The nearest chunks a meaning search asks the index for, whatever the page size.
constexpr int kMeaningHits = 100;
const std::string kBuiltZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_search_bench: %s\n", what.c_str());
  std::exit(1);
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "river", "mountain", "garden", "engine", "letter", "music", "winter", "harbor", "pencil", "kitchen",
      "forest", "window", "doctor", "market", "planet", "silver", "bridge", "candle", "island", "summer",
      "teacher", "camera", "rabbit", "castle", "violin", "desert", "shadow", "butter", "pepper", "ladder"};
  return w;
}

std::string sentence(std::mt19937& rng, int n) {
  std::uniform_int_distribution<size_t> pick(0, words().size() - 1);
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + words()[pick(rng)];
  return s;
}

std::string vec0ForShell() {
  auto ext = sq::VectorExtensionPath();
  if (!ext) die("vec0.so: " + ext.error().Message());
  std::string so = *ext;
  if (so.ends_with(".so")) so.resize(so.size() - 3);
  return so;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One KNN statement of the index for a query vector.
std::string knnStatement(const std::vector<float>& vec, int k = 20) {
  return "SELECT chunks.text, chunks.ordinal, sources.path, chunk_vectors.distance\n"
         "FROM chunk_vectors\n"
         "JOIN chunks ON chunks.id = chunk_vectors.rowid\n"
         "JOIN sources ON sources.id = chunks.source_id\n"
         "WHERE chunk_vectors.embedding MATCH '" + embed::VectorJSON(vec) + "'\n"
         "AND chunk_vectors.k = " + std::to_string(k) + "\n"
         "ORDER BY distance;\n";
}

// A "zar.vectors" package contributing the workshop panel, as a ".vizediraz" archive, for
// a build without the included one.
std::string vectorsPackage() {
  const std::string manifest =
      "schema = \"zar.plugin/v1\"\nid = \"zar.vectors\"\nname = \"Vectors\"\nversion = \"1.0.0\"\n"
      "icon = \"icon.svg\"\ntagline = \"Meaning search\"\ndescription = \"Meaning search.\"\n\n"
      "[publisher]\nname = \"Bench\"\n\n[license]\nexpression = \"MIT\"\nfiles = [\"LICENSE\"]\n\n"
      "[compatibility]\nzar = \">=1.0\"\nbrowser_bridge = \"1.0\"\n\n[browser]\nentry = \"browser/main.js\"\nbridge = \"zar:browser-plugin/v1.0\"\n\n"
      "[[requests]]\ncapability = \"browser.bridge\"\n\n"
      "[[contributions.panels]]\nid = \"workshop\"\ntitle = \"Workshop\"\n";
  const std::vector<std::pair<std::string, std::string>> members{
      {"icon.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)"},
      {"LICENSE", "MIT License\n"},
      {"browser/main.js", "export {};\n"}};
  std::string inventory = R"({"schema":"zar.plugin.inventory/v1","members":[{"path":"zar-plugin.toml","bytes":)" +
                          std::to_string(manifest.size()) + R"(,"sha256":")" + base::Sha256Hex(manifest) + "\"}";
  for (const auto& [path, body] : members) {
    inventory += R"(,{"path":")" + path + R"(","bytes":)" + std::to_string(body.size()) + R"(,"sha256":")" +
                 base::Sha256Hex(body) + "\"}";
  }
  inventory += "]}";
  testing::ZipWriter zip;
  zip.Add("zar-plugin.toml", manifest);
  zip.Add("META-INF/inventory.json", inventory);
  for (const auto& [path, body] : members) zip.Add(path, body);
  return zip.Finish();
}

// Stages, installs, approves and enables the package through the engine.
void enableVectorsPlugin(app::Engine& e) {
  auto bytes = std::make_shared<std::string>(vectorsPackage());
  auto off = std::make_shared<size_t>(0);
  plugins::StageReader reader = [bytes, off](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, bytes->size() - *off);
    std::memcpy(buf, bytes->data() + *off, k);
    *off += k;
    return k;
  };
  app::ProjectPlugins& p = e.Plugins();
  auto stage = p.PluginStage(reader);
  if (!stage) die("stage: " + stage.error().Message());
  auto installed = p.PluginInstall(stage->Token, stage->ArchiveDigest, stage->ContentDigest);
  if (!installed) die("install: " + installed.error().Message());
  if (auto a = p.PluginApprove("zar.vectors", stage->ContentDigest, "", ""); !a) die("approve: " + a.error().Message());
  if (auto g = p.PluginSetGrants("zar.vectors", stage->ContentDigest, "",
                                    {plugins::Grant{.Capability = "browser.bridge"}}); !g) die("grants: " + g.error().Message());
  if (auto on = p.PluginEnable("zar.vectors", stage->ContentDigest, "", true); !on) die("enable: " + on.error().Message());
}

// Runs cmd through the shell, its output dropped; its time in milliseconds.
double timedCommand(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system((cmd + " > /dev/null").c_str()) != 0) die("command: " + cmd);
  return seconds(Clock::now() - t0) * 1e3;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The text a shell command prints, or nothing when it fails.
std::optional<std::string> commandOutput(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Letters and digits as they are, the rest percent-encoded.
std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// `zar serve` on the project, ended when this goes.
class Server {
 public:
  Server(const std::string& root, int port) : port_(port) {
    // What is printed so far goes out once: a child would write its copy of the buffer too.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      const std::string log = root + "/serve.log", p = std::to_string(port);
      if (std::freopen(log.c_str(), "w", stdout) == nullptr || std::freopen(log.c_str(), "a", stderr) == nullptr) _exit(127);
      ::execl(kBuiltZar.c_str(), "zar", "--root", root.c_str(), "serve", "--port", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until it answers, or gives up.
    for (int i = 0; i < 600; ++i) {
      if (commandOutput("curl -fsS -o /dev/null " + url("/healthz") + " 2>/dev/null")) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) die("zar serve ended; see " + root + "/serve.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("zar serve did not answer; see " + root + "/serve.log");
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  std::string url(const std::string& path) const {
    return quoted("http://127.0.0.1:" + std::to_string(port_) + path);
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// One meaning search over HTTP: the route's own milliseconds (its Server-Timing) and
// the client's whole request.
std::pair<double, double> httpMeaning(const Server& srv, const std::string& q) {
  const std::string cmd = "curl -fsS -o /dev/null -D - -w 'total=%{time_total}\\n' " +
                          srv.url("/api/v1/search?mode=meaning&q=" + queryEscape(q));
  auto out = commandOutput(cmd);
  if (!out) die("request failed: " + cmd);
  double route = -1, total = -1;
  if (size_t at = out->find("search;dur="); at != std::string::npos) route = std::atof(out->c_str() + at + 11);
  if (size_t at = out->find("total="); at != std::string::npos) total = std::atof(out->c_str() + at + 6) * 1e3;
  if (route < 0 || total < 0) die("no timing in the answer: " + *out);
  return {route, total};
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  const std::string root = *base::MakeTempDir("zar-vectors-search-bench-");
  if (!base::MkdirAll(root + "/.zevarizov")) die("project");
  if (!base::WriteFileAtomic(root + "/.zevarizov/config.toml", "[features]\nplugins = true\n")) die("config");
  // The files the index names, each holding its chunks' sentences, scanned once.
  std::vector<std::vector<std::string>> texts;
  for (int f = 0; f * kChunksPerFile < kChunks; ++f) {
    std::vector<std::string> t;
    std::string body;
    for (int i = 0; i < kChunksPerFile; ++i) {
      t.push_back(sentence(rng, 12));
      body += t.back() + ".\n\n";
    }
    if (!base::WriteFileAtomic(root + "/f" + std::to_string(f) + ".txt", body)) die("file");
    texts.push_back(std::move(t));
  }
  auto opened = app::Engine::Open(root);
  if (!opened) die("open: " + opened.error().Message());
  app::Engine& e = **opened;
  app::ProjectVectors& v = e.Vectors();
  if (auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home"); !st) {
    die("scan: " + st.error().Message());
  }
  // A zar that ships the included vectors plugin enables it in a fresh project on its
  // first command; a stand-in package of the same id would only shadow it.
  if (std::system(("cd " + quoted(root) + " && " + quoted(kBuiltZar) + " plugin status zar.vectors >/dev/null 2>&1").c_str()) != 0 ||
      !v.VectorPluginActive()) {
    enableVectorsPlugin(e);
  }
  if (!v.VectorPluginActive()) die("the vectors plugin is not active");
  auto meta = v.CreateVectorIndex(base::Context::Background(), "", "all", "");
  if (!meta) die("create: " + meta.error().Message());
  auto enc = v.resolveEncoder(meta->Model);
  if (!enc) die("encoder: " + enc.error().Message());

  std::fprintf(stderr, "embedding %d chunks\n", kChunks);
  {
    auto st = vectors::Store::Open(root, meta->ID);
    if (!st) die("open index: " + st.error().Message());
    for (int f = 0; f * kChunksPerFile < kChunks; ++f) {
      std::vector<vectors::Chunk> chunks;
      std::vector<std::vector<float>> vecs;
      for (int i = 0; i < kChunksPerFile; ++i) {
        chunks.push_back({i, texts[f][i]});
        vecs.push_back((*enc)->EncodeText(chunks.back().Text).value());
      }
      if (!(*st)->ReplaceSourceWithHash("@home/f" + std::to_string(f) + ".txt", 1, base::Time::FromUnix(1), "h", chunks,
                                        vecs)) {
        die("fill");
      }
    }
    // Built, as a build would leave it: a server would otherwise resume the build at its
    // start and embed every file again beside the requests it is timed on.
    if (!(*st)->MarkBuilt()) die("mark built");
    (void)(*st)->Close();
  }

  std::vector<std::string> queries;
  for (int i = 0; i < kQueries; ++i) queries.push_back(sentence(rng, 3));
  std::string script = ".load " + vec0ForShell() + " sqlite3_vec_init\n";
  for (const std::string& q : queries) {
    script += knnStatement((*enc)->EncodeText(q).value());
  }
  const std::string scriptPath = root + "/search.sql";
  if (!base::WriteFileAtomic(scriptPath, script)) die("script");

  // One warm-up each, so both sides start with the file in the page cache.
  (void)v.SearchVectors(base::Context::Background(), meta->ID, queries[0], 20, {});
  auto t0 = Clock::now();
  for (const std::string& q : queries) {
    auto hits = v.SearchVectors(base::Context::Background(), meta->ID, q, 20, {});
    if (!hits || hits->size() != 20) die("search: " + (hits ? std::to_string(hits->size()) : hits.error().Message()));
  }
  auto t1 = Clock::now();
  for (const std::string& q : queries) {
    if (!(*enc)->EncodeText(q)) die("encode");
  }
  auto t2 = Clock::now();
  const std::string cmd = "sqlite3 '" + vectors::FilePath(root, meta->ID) + "' < '" + scriptPath + "' > /dev/null";
  auto t3 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("sqlite3");
  auto t4 = Clock::now();
  const double ours = seconds(t1 - t0) / kQueries * 1e6, encoding = seconds(t2 - t1) / kQueries * 1e6,
               peer = seconds(t4 - t3) / kQueries * 1e6;
  std::printf("row | SearchVectors k 20 x%d, %d chunks (encoding %.0f us, search %.0f us) | %.0f us/query | "
              "%.0f us/query (sqlite3) | %.2fx | <= 1.5x |\n",
              kQueries, kChunks, encoding, ours - encoding, ours, peer, ours / peer);
  (void)e.Close();

  // Whole commands: each round runs the three in an order turned by one each round.
  const std::string db = vectors::FilePath(root, meta->ID);
  std::vector<double> meaningMs, shellMs, wordsMs;
  for (int r = 0; r < kRounds + 1; ++r) {
    const std::string& q = queries[static_cast<size_t>(r)];
    const std::string one = root + "/one.sql";
    if (!base::WriteFileAtomic(one, ".load " + vec0ForShell() + " sqlite3_vec_init\n" +
                                        knnStatement((*enc)->EncodeText(q).value(), kMeaningHits))) {
      die("script");
    }
    const std::string inRoot = "cd " + quoted(root) + " && ";
    std::vector<std::pair<std::vector<double>*, std::string>> cmds{
        {&meaningMs, inRoot + quoted(kBuiltZar) + " search --meaning " + quoted(q)},
        {&shellMs, "sqlite3 " + quoted(db) + " < " + quoted(one)},
        {&wordsMs, inRoot + quoted(kBuiltZar) + " search " + quoted(q)}};
    std::rotate(cmds.begin(), cmds.begin() + r % 3, cmds.end());
    for (auto& [into, cmd] : cmds) {
      const double ms = timedCommand(cmd);
      if (r > 0) into->push_back(ms);  // the first round only warms the page cache
    }
  }
  const double meaning = bench::median(meaningMs), shell = bench::median(shellMs), words = bench::median(wordsMs);
  std::printf("row | zar search --meaning, %d chunks, median of %d | %.1f ms | %.1f ms (fresh sqlite3 + vec0, k %d) | "
              "%.2fx | <= 1.2x |\n",
              kChunks, kRounds, meaning, shell, kMeaningHits, meaning / shell);
  std::printf("row | zar search --meaning beside zar search (words), median of %d | %.1f ms | %.1f ms | %.2fx | "
              "<= 1.5x |\n",
              kRounds, meaning, words, meaning / words);
  // What the last goal can reach: the same KNN in a bare shell, beside the whole word search.
  std::printf("row | fresh sqlite3 + vec0 KNN k %d beside zar search (words), median of %d | %.1f ms | %.1f ms | %.2fx | "
              "floor |\n",
              kMeaningHits, kRounds, shell, words, shell / words);

  // Over HTTP: the server's requests take turns with the fresh shell's KNN, round by round.
  {
    const char* portEnv = std::getenv("ZAR_PORT");
    const Server srv(root, portEnv ? std::atoi(portEnv) : 17361);
    std::vector<double> routeMs, requestMs, knnMs;
    for (int r = 0; r < kRounds + 1; ++r) {
      const std::string& q = queries[static_cast<size_t>(100 + r)];
      const std::string one = root + "/one.sql";
      if (!base::WriteFileAtomic(one, ".load " + vec0ForShell() + " sqlite3_vec_init\n" +
                                          knnStatement((*enc)->EncodeText(q).value(), kMeaningHits))) {
        die("script");
      }
      const double shellMsOne = timedCommand("sqlite3 " + quoted(db) + " < " + quoted(one));
      const auto [route, request] = httpMeaning(srv, q);
      if (r == 0) continue;  // the first round only warms the server and the page cache
      knnMs.push_back(shellMsOne);
      routeMs.push_back(route);
      requestMs.push_back(request);
    }
    const double knn = bench::median(knnMs), route = bench::median(routeMs), request = bench::median(requestMs);
    std::printf("row | GET /api/v1/search?mode=meaning, route's own time, %d chunks, median of %d | %.1f ms | %.1f ms "
                "(fresh sqlite3 + vec0, k %d) | %.2fx | <= 1.1x |\n",
                kChunks, kRounds, route, knn, kMeaningHits, route / knn);
    std::printf("row | GET /api/v1/search?mode=meaning, whole request (curl), median of %d | %.1f ms | %.1f ms "
                "(fresh sqlite3 + vec0, k %d) | %.2fx | <= 1.1x |\n",
                kRounds, request, knn, kMeaningHits, request / knn);
  }
  (void)base::RemoveAll(root);
  return 0;
}
