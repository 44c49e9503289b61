// Model downloads against real peers on 127.0.0.1: Debian's http.server with the
// handler of peer.py, and openssl s_server for https.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../support/env.h"
#include "../support/tempdir.h"
#include "model_files.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "embed/model.h"
#include "models/fetch.h"
#include "models/models.h"

namespace zar::models {
namespace {

using namespace std::chrono_literals;

// The trust store reads SSL_CERT_DIR once, on the first https request of the process,
// so it is set before main; the https test links this path to its own folder.
const std::string kModelTrustDir = [] {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zar-models-trust-" + std::to_string(::getpid());
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  return dir;
}();

// A child process with its output in a file, stopped by its pid.
struct Peer {
  pid_t pid = -1;
  std::string out;

  // Starts argv in dir; the child runs as nobody when asNobody.
  bool start(const std::vector<std::string>& argv, const std::string& dir, bool asNobody) {
    out = dir + "/peer.out";
    ::unlink(out.c_str());  // so that no earlier run's output is read as this one's
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return true;
  }
  // The first output text that follows marker up to a line end, waiting for it.
  std::string waitFor(const std::string& marker) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      std::string text = zar::testing::ReadFile(out);
      size_t at = text.find(marker);
      size_t end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) return text.substr(at + marker.size(), end - at - marker.size());
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  void stop(int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Peer() { stop(); }
};

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.start({"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/models/peer.py", site_.Path()},
                            site_.Path(), false));
    port_ = peer_.waitFor("");
    ASSERT_FALSE(port_.empty()) << zar::testing::ReadFile(peer_.out);
    base_ = "http://127.0.0.1:" + port_;
  }
  void serve(const std::string& name, const std::string& body) { site_.Write("files/" + name, body); }
  std::string url(const std::string& path) const { return base_ + path; }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const std::string& l : base::Split(zar::testing::ReadFile(site_ / "requests.log"), "\n")) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }
  Entry filesRow(std::vector<File> files, std::string kind = "classifier") {
    Entry e;
    e.Name = "net";
    e.Dim = 10;
    e.Kind = std::move(kind);
    e.License = "Test-1.0";
    e.Files = std::move(files);
    return e;
  }

  zar::testing::TempDir site_{"zar-models-site-"};
  zar::testing::TempDir root_{"zar-models-root-"};
  Peer peer_;
  std::string port_;
  std::string base_;
};

TEST_F(ModelDownload, FilesRowIsFetchedCheckedAndDescribed) {
  const std::string graph = "an onnx graph, byte for byte";
  serve("x.onnx", graph);
  CatalogueForTest rows({filesRow({File{"model.onnx", url("/redirect/x.onnx"), base::Sha256Hex(graph), 0}})});
  std::vector<std::pair<int64_t, int64_t>> seen;
  Info info;
  ASSERT_TRUE(DownloadProgress(root_.Path(), " net ", [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }, &info));
  EXPECT_EQ(zar::testing::ReadFile(root_ / ".zevarizov/models/net/model.onnx"), graph);
  // Nothing else is left in the model's folder: no temporary file.
  EXPECT_EQ(base::ReadDirNames(root_.Path(".zevarizov/models/net")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"model.json", "model.onnx"}));
  EXPECT_EQ(zar::testing::ReadFile(root_ / ".zevarizov/models/net/model.json"),
            "{\n  \"dim\": 10,\n  \"kind\": \"classifier\",\n  \"license\": \"Test-1.0\",\n  \"name\": \"net\"\n}\n");
  EXPECT_EQ(info, (Info{"net", 10, "classifier", "disk", "Test-1.0", true, true, int64_t(graph.size())}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(int64_t(graph.size()), int64_t(graph.size()))));
  // The redirect was followed, and every request said who asked.
  std::vector<std::string> reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "/redirect/x.onnx zar");
  EXPECT_EQ(reqs[1], "/files/x.onnx zar");
  EXPECT_TRUE(OnDisk(root_.Path(), "net"));
}

TEST_F(ModelDownload, FailuresAndLocalCopies) {
  const std::string graph = "the published graph";
  const std::string sha = base::Sha256Hex(graph);
  serve("wrong.onnx", "something else entirely");
  serve("x.onnx", graph);
  Info info{"stale", 1, "", "disk", "", true, true, 9};
  {
    CatalogueForTest rows({filesRow({File{"model.onnx", url("/files/missing.onnx"), sha, 0}})});
    Status st = DownloadProgress(root_.Path(), "net", nullptr, &info);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "models: GET " + url("/files/missing.onnx") + ": 404 Not Found");
    EXPECT_EQ(info, Info{});
  }
  {
    CatalogueForTest rows({filesRow({File{"model.onnx", url("/files/wrong.onnx"), sha, 0}})});
    Status st = DownloadProgress(root_.Path(), "net", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrChecksumMismatch));
    EXPECT_EQ(st.error().Message(), "model checksum mismatch: " + url("/files/wrong.onnx"));
    EXPECT_FALSE(OnDisk(root_.Path(), "net"));
    // A local copy with the right digest stands in; one with another does not.
    root_.Write("elsewhere/other.onnx", "not it");
    {
      zar::testing::ScopedEnv env("ZAR_MODEL_FILE", root_.Path("elsewhere/other.onnx"));
      EXPECT_TRUE(DownloadProgress(root_.Path(), "net", nullptr, nullptr).error().Is(ErrChecksumMismatch));
    }
    root_.Write("elsewhere/copy.onnx", graph);
    zar::testing::ScopedEnv env("ZAR_MODEL_FILE", root_.Path("elsewhere/copy.onnx"));
    std::vector<std::pair<int64_t, int64_t>> seen;
    ASSERT_TRUE(DownloadProgress(root_.Path(), "net", [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }, nullptr));
    EXPECT_EQ(zar::testing::ReadFile(root_ / ".zevarizov/models/net/model.onnx"), graph);
    EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(int64_t(graph.size()), int64_t(graph.size()))));
  }
  {
    // A body past the cap arrives cut and fails its digest.
    size_t was = setDownloadCapForTest(5);
    CatalogueForTest rows({filesRow({File{"model.onnx", url("/files/x.onnx"), sha, 0}})});
    Result<std::string> cut = fetchHTTP(url("/files/x.onnx"), sha, nullptr);
    setDownloadCapForTest(was);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().Is(ErrChecksumMismatch));
  }
  // Without a URL: what to do about it.
  EXPECT_EQ(fetchChecked("", "", nullptr).error().Message(), "models: missing url");
  EXPECT_EQ(fetchChecked("", std::string(64, 'a'), nullptr).error().Message(),
            "models: missing url (set ZAR_MODEL_FILE to a file with sha256 " + std::string(64, 'a') + ")");
  // The digest is compared without regard to case.
  EXPECT_TRUE(checkSHA(graph, base::ToUpperString(sha), "x"));
  EXPECT_EQ(localModelCandidates().size(), 2u);
}

TEST_F(ModelDownload, TheShippedCatalogueFetchesPinnedFilesAndRowsWithoutDigestsInstallFromCopies) {
  // The rows whose every file has a published digest download, from a fixed revision
  // (a moved branch would turn every download into a checksum mismatch); the others
  // say why not.
  std::map<std::string, bool> want = {{"potion-base-8M", true}, {"potion-base-32M", false},
                                      {"potion-multilingual-128M", false}, {"tinyclip", true},
                                      {"mobilenet", true}, {"places365", false}};
  for (const Entry& e : Catalogue()) {
    std::vector<std::string> urls = {e.SafetensorsURL, e.VocabURL};
    for (const File& f : e.Files) urls.push_back(f.URL);
    for (const std::string& u : urls) EXPECT_EQ(u.find("/resolve/main/"), std::string::npos) << u;
  }
  for (const Info& i : List(root_.Path())) {
    if (i.Source == "built-in") {
      EXPECT_NE(i.Note.find("WordNet"), std::string::npos) << i.Note;
      continue;
    }
    ASSERT_TRUE(want.contains(i.Name)) << i.Name;
    EXPECT_EQ(i.Download, want[i.Name]) << i.Name;
    EXPECT_EQ(i.Note.empty(), want[i.Name]) << i.Name << ": " << i.Note;
  }
  // Without a download or a copy: what to do about it.
  EXPECT_EQ(DownloadProgress(root_.Path(), "potion-base-32M", nullptr, nullptr).error().Message(),
            "models: missing url (set ZAR_MODEL_FILE to a file with sha256 "
            "99f6c33204c9231a7391871b7a3c91409b532c8f587a9ea44fc282303d8dec28)");
  EXPECT_EQ(DownloadProgress(root_.Path(), "nope", nullptr, nullptr).error().Message(), "unknown model: nope");

  // A static row from two local copies: the matrix known by its digest, the vocabulary
  // (no digest published) by its name.
  const std::string tensors = fixtures::SafetensorsOf(3, 4);
  const std::string vocab = fixtures::kSmallVocab;
  root_.Write("copies/weights.bin", tensors);
  root_.Write("copies/vocab.txt", vocab);
  root_.Write("copies/words.txt", vocab);
  Entry e;
  e.Name = "local";
  e.Dim = 4;
  e.SafetensorsSHA = base::Sha256Hex(tensors);
  CatalogueForTest rows({e});
  {
    zar::testing::ScopedEnv env("ZAR_MODEL_FILE", root_.Path("copies/weights.bin") + ":" + root_.Path("copies/words.txt"));
    EXPECT_EQ(DownloadProgress(root_.Path(), "local", nullptr, nullptr).error().Message(),
              "models: missing url (set ZAR_MODEL_FILE to your copy of vocab.txt)");
    EXPECT_FALSE(OnDisk(root_.Path(), "local"));
  }
  zar::testing::ScopedEnv env("ZAR_MODEL_FILE", root_.Path("copies/weights.bin") + ":" + root_.Path("copies/vocab.txt"));
  Info info;
  ASSERT_TRUE(DownloadProgress(root_.Path(), "local", nullptr, &info));
  EXPECT_EQ(zar::testing::ReadFile(root_ / ".zevarizov/models/local/model.zyrvec"),
            *embed::PackSafetensors(tensors, vocab));
  Result<embed::ModelPtr> m = Resolve(root_.Path(), "local");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Dim, 4);
}

TEST_F(ModelDownload, StaticRowIsPacked) {
  const std::string tensors = fixtures::SafetensorsOf(3, 4);
  const std::string vocab = fixtures::kSmallVocab;
  serve("model.safetensors", tensors);
  serve("vocab.txt", vocab);
  Entry e;
  e.Name = "static";
  e.Dim = 4;
  e.License = "MIT";
  e.SafetensorsURL = url("/nolength/model.safetensors");
  e.SafetensorsSHA = base::Sha256Hex(tensors);
  e.VocabURL = url("/files/vocab.txt");
  e.VocabSHA = base::Sha256Hex(vocab);
  CatalogueForTest rows({e});
  std::vector<std::pair<int64_t, int64_t>> seen;
  Info info;
  ASSERT_TRUE(DownloadProgress(root_.Path(), "static", [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }, &info));
  // Only the matrix reports progress; its server announced no length.
  ASSERT_FALSE(seen.empty());
  for (const auto& [done, total] : seen) EXPECT_EQ(total, -1);
  EXPECT_EQ(seen.back().first, int64_t(tensors.size()));
  std::string image = zar::testing::ReadFile(root_ / ".zevarizov/models/static/model.zyrvec");
  EXPECT_EQ(image, *embed::PackSafetensors(tensors, vocab));
  EXPECT_EQ(info.Bytes, int64_t(image.size()));
  EXPECT_EQ(info.Kind, "static-text");
  EXPECT_EQ(zar::testing::ReadFile(root_ / ".zevarizov/models/static/model.json"),
            "{\n  \"dim\": 4,\n  \"kind\": \"static-text\",\n  \"license\": \"MIT\",\n  \"name\": \"static\"\n}\n");
  Result<embed::ModelPtr> m = Resolve(root_.Path(), "static");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Dim, 4);
}

TEST_F(ModelDownload, ServerKilledMidBodyLeavesNoModelFile) {
  const std::string big(1 << 20, 'g');
  serve("big.onnx", big);
  serve("vocab.json", "{}");
  serve("model.safetensors", big);
  struct Case {
    Entry row;
    std::vector<std::string> gone, stays;
  };
  Entry staticRow;
  staticRow.Name = "s";
  staticRow.Dim = 4;
  staticRow.SafetensorsURL = url("/hang/model.safetensors");
  staticRow.SafetensorsSHA = base::Sha256Hex(big);
  staticRow.VocabURL = url("/files/vocab.json");
  Entry filesFirst = filesRow({File{"vocab.json", url("/files/vocab.json"), base::Sha256Hex("{}"), 0},
                               File{"model.onnx", url("/hang/big.onnx"), base::Sha256Hex(big), 0}},
                              "image-text");
  filesFirst.Name = "f";
  std::atomic<bool> receiving{false}, ended{false};
  Case cases[] = {
      {staticRow, {"s/model.zyrvec", "s/model.zyrvec.tmp", "s/model.json"}, {}},
      {filesFirst, {"f/model.onnx", "f/model.onnx.tmp", "f/model.json"}, {"f/vocab.json"}},
  };
  for (Case& c : cases) {
    CatalogueForTest rows({c.row});
    receiving = ended = false;
    Status result;
    std::thread download([&] {
      result = DownloadProgress(root_.Path(), c.row.Name, [&](int64_t, int64_t) { receiving = true; }, nullptr);
      ended = true;
    });
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !receiving && !ended && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(receiving.load());
    peer_.stop(SIGKILL);
    download.join();
    EXPECT_FALSE(result) << c.row.Name;
    for (const std::string& f : c.gone) EXPECT_FALSE(base::Exists(root_.Path(".zevarizov/models/" + f))) << f;
    for (const std::string& f : c.stays) EXPECT_TRUE(base::Exists(root_.Path(".zevarizov/models/" + f))) << f;
    EXPECT_FALSE(OnDisk(root_.Path(), c.row.Name));
    // The next case needs a server again.
    ASSERT_TRUE(peer_.start({"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/models/peer.py", site_.Path()},
                            site_.Path(), false));
    std::string port = peer_.waitFor("");
    ASSERT_FALSE(port.empty());
    base_ = "http://127.0.0.1:" + port;
    filesFirst = filesRow({File{"vocab.json", url("/files/vocab.json"), base::Sha256Hex("{}"), 0},
                           File{"model.onnx", url("/hang/big.onnx"), base::Sha256Hex(big), 0}},
                          "image-text");
    filesFirst.Name = "f";
    cases[1].row = filesFirst;
  }
}

// One download over https from `openssl s_server -WWW` (as nobody, in a folder of its
// own) with a throw-away certificate for "localhost", trusted through the test's folder.
TEST(ModelDownloadTLS, FetchesOverHTTPS) {
  zar::testing::TempDir dir{"zar-models-tls-"};
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string subject = "/CN=" + dir.Path().substr(dir.Path().rfind('/') + 1);
  auto run = [&](const std::string& cmd) { return std::system(("cd " + dir.Path() + " && " + cmd).c_str()); };
  ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj " + subject +
                " -addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem 2>/dev/null"),
            0);
  ASSERT_EQ(::chmod(dir.Path("key.pem").c_str(), 0644), 0);
  const std::string graph(100000, 'w');
  dir.Write("x.onnx", graph);
  std::string hash;
  if (FILE* p = ::popen(("openssl x509 -hash -noout -in " + dir.Path("cert.pem")).c_str(), "r")) {
    char buf[64] = "";
    if (std::fgets(buf, sizeof buf, p)) hash = buf;
    ::pclose(p);
  }
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  ASSERT_FALSE(hash.empty());
  dir.Write("trust/" + hash + ".0", zar::testing::ReadFile(dir.Path("cert.pem")));
  ::unlink(kModelTrustDir.c_str());
  ASSERT_EQ(::symlink(dir.Path("trust").c_str(), kModelTrustDir.c_str()), 0);
  Peer server;
  ASSERT_TRUE(server.start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key",
                            "key.pem", "-WWW"},
                           dir.Path(), true));
  const std::string port = server.waitFor("ACCEPT 127.0.0.1:");
  ASSERT_FALSE(port.empty()) << zar::testing::ReadFile(server.out);
  zar::testing::TempDir root{"zar-models-root-"};
  Entry e;
  e.Name = "tls";
  e.Dim = 3;
  e.Kind = "classifier";
  e.Files = {File{"model.onnx", "https://localhost:" + port + "/x.onnx", base::Sha256Hex(graph), 0}};
  CatalogueForTest rows({e});
  Status st = DownloadProgress(root.Path(), "tls", nullptr, nullptr);
  ::unlink(kModelTrustDir.c_str());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(root.Path(".zevarizov/models/tls/model.onnx")), graph);
}

}  // namespace
}  // namespace zar::models
