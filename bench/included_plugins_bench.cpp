// The included plugin set at open: a 16-package set of 256 MiB in "plugins" beside an
// executable, every package signed by a key of the project's trust store. The first open
// of a fresh project (every archive hashed, staged, installed, approved, granted and
// enabled) beside `sha256sum` of the same 16 archives; the second, settled open (only the
// archives' file information read) beside an open with no set beside the executable, on
// the same project. Each open is `zar info` run by a copy of the built zar. Rounds are
// interleaved and the medians printed with their ratios (above 1: zar takes longer).
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/pathutil.h"
#include "measure.h"
#include "plugincontract/archive/archive.h"
#include "plugins/trust/trust_store.h"

namespace {

using namespace zar;
using bench::must;

constexpr int kPackages = 16;
// Each archive just under 16 MiB, so the set stays within its 256 MiB.
constexpr size_t kDataBytes = (16u << 20) - (64u << 10);
const std::string kBuiltZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)";

std::string manifest(int i) {
  return "schema = \"zar.plugin/v1\"\nid = \"zar.bench" + std::to_string(i) +
         "\"\nname = \"Bench\"\nversion = \"1.0.0\"\nicon = \"icon.svg\"\ntagline = \"A package\"\n"
         "description = \"A package.\"\n\n[publisher]\nname = \"Bench\"\n\n[license]\nexpression = \"MIT\"\n"
         "files = [\"LICENSE\"]\n\n[compatibility]\nzar = \">=1.0\"\n";
}

struct Signer {
  std::string pub, secret;
  Signer() {
    must(sodium_init() >= 0, "libsodium");
    pub.resize(crypto_sign_PUBLICKEYBYTES);
    secret.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(secret.data()));
  }
  std::string document(const std::string& content_digest) const {
    auto raw = base::HexDecode(content_digest.substr(7));
    must(raw.has_value(), "digest");
    std::string message = "zar.plugin.signature.v1";
    message.push_back('\0');
    message += *raw;
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret.data()));
    return R"({"schema":"zar.plugin.signature/v1","algorithm":"Ed25519","keyId":"bench-pub","contentDigest":")" +
           content_digest + R"(","signature":")" + base::Base64Encode(sig) + "\"}";
  }
};

// The copies of zar (one with the set beside it), the set and the names of its archives.
struct Release {
  std::string dir = *base::MakeTempDir("zar-included-bench-");
  std::string with_set = base::Join(dir, "release/zar");
  std::string without_set = base::Join(dir, "plain/zar");
  std::string list = base::Join(dir, "archives.list");
  Signer signer;
  int64_t bytes = 0;

  Release() {
    for (const std::string& copy : {with_set, without_set}) {
      must(base::MkdirAll(base::Dir(copy)).has_value(), "mkdir");
      std::filesystem::copy_file(kBuiltZar, copy);
      ::chmod(copy.c_str(), 0755);
      // The native modules the executable loads from its own folder may be links.
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(kBuiltZar).parent_path())) {
        if (e.path().extension() == ".so") {
          std::filesystem::create_symlink(e.path(), base::Join(base::Dir(copy), e.path().filename().string()));
        }
      }
    }
    const std::string set = base::Join(dir, "release/plugins");
    must(base::MkdirAll(set).has_value(), "mkdir set");
    std::string index = R"({"schema":"zar.first-party-set/v1","packages":[)";
    std::string names;
    std::string data(kDataBytes, '\0');
    uint32_t seed = 7;
    for (int i = 0; i < kPackages; ++i) {
      for (char& c : data) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
      }
      const std::string m = manifest(i);
      std::string inventory = R"({"schema":"zar.plugin.inventory/v1","members":[)";
      std::vector<std::pair<std::string, std::string>> members{
          {"icon.svg", std::string(kIcon)}, {"LICENSE", "MIT License\n"}, {"data.bin", data}};
      inventory += R"({"path":"zar-plugin.toml","bytes":)" + std::to_string(m.size()) + R"(,"sha256":")" +
                   base::Sha256Hex(m) + "\"}";
      for (const auto& [path, body] : members) {
        inventory += R"(,{"path":")" + path + R"(","bytes":)" + std::to_string(body.size()) + R"(,"sha256":")" +
                     base::Sha256Hex(body) + "\"}";
      }
      inventory += "]}";
      const std::string content = plugincontract::InventoryContentDigest(inventory);
      testing::ZipWriter zip;
      zip.Add("zar-plugin.toml", m);
      zip.Add("META-INF/inventory.json", inventory);
      for (const auto& [path, body] : members) zip.Add(path, body);
      zip.Add("META-INF/signatures/bench-pub.json", signer.document(content));
      const std::string archive = zip.Finish();
      const std::string file = "bench" + std::to_string(i) + ".vizediraz";
      must(base::WriteFileAtomic(base::Join(set, file), archive).has_value(), "archive");
      bytes += static_cast<int64_t>(archive.size());
      index += std::string(i ? "," : "") + R"({"id":"zar.bench)" + std::to_string(i) +
               R"(","version":"1.0.0","file":")" + file + R"(","archive_digest":"sha256:)" + base::Sha256Hex(archive) +
               R"(","content_digest":")" + content + "\"}";
      names += base::Join(set, file);
      names.push_back('\0');
    }
    must(base::WriteFileAtomic(base::Join(set, "set.json"), index + "]}").has_value(), "set.json");
    must(base::WriteFileAtomic(list, names).has_value(), "list");
  }
  ~Release() { (void)base::RemoveAll(dir); }

  // A fresh project whose trust store holds the set's publisher key.
  std::string project(int n) const {
    const std::string root = base::Join(dir, "project-" + std::to_string(n));
    must(base::MkdirAll(root).has_value(), "mkdir project");
    must(run(without_set, root, "init") == 0, "zar init");
    plugins::TrustStoreFile store;
    plugins::TrustKey key;
    key.KeyID = "bench-pub";
    key.Algorithm = "Ed25519";
    key.PublicKey = base::Base64Encode(signer.pub);
    key.DisplayName = "Bench";
    key.AllowedPluginIDs = {"zar.*"};
    key.CreatedAt = "2026-12-17T09:00:00Z";
    key.CreatedBy = "operator";
    store.Keys.push_back(key);
    must(plugins::saveTrustStore(root, store).has_value(), "trust store");
    return root;
  }

  static int run(const std::string& zar, const std::string& root, const std::string& args) {
    return system(("cd '" + root + "' && '" + zar + "' " + args + " > /dev/null 2> '" + root + "/err.txt'").c_str());
  }
};

}  // namespace

int main() {
  if (!std::filesystem::exists(kBuiltZar)) {
    fprintf(stderr, "build the zar target first: %s\n", kBuiltZar.c_str());
    return 1;
  }
  Release r;
  const std::string peer = "xargs -0 -a '" + r.list + "' sha256sum > /dev/null";
  must(system(("xargs -0 -a '" + r.list + "' cat > /dev/null").c_str()) == 0, "warm");
  auto open = [&](const std::string& exe, const std::string& root) {
    must(Release::run(exe, root, "info") == 0, "zar info");
  };
  std::vector<double> first, hashes, settled, plain;
  for (int round = 0; round < 3; ++round) {
    const std::string root = r.project(round);
    first.push_back(bench::timed([&] { open(r.with_set, root); }));
    const std::string err = *base::ReadFileLimited(base::Join(root, "err.txt"), 1 << 20);
    must(err.find("apply 16/16") != std::string::npos, "16 packages applied: " + err);
    must(err.find("needs review") == std::string::npos, "every package enabled: " + err);
    hashes.push_back(bench::timed([&] { must(system(peer.c_str()) == 0, "sha256sum"); }));
    for (int k = 0; k < 3; ++k) {
      settled.push_back(bench::timed([&] { open(r.with_set, root); }));
      must(base::ReadFileLimited(base::Join(root, "err.txt"), 1 << 20)->empty(), "settled open wrote nothing");
      plain.push_back(bench::timed([&] { open(r.without_set, root); }));
    }
    (void)base::RemoveAll(root);
  }
  const double f = bench::median(first), h = bench::median(hashes), s = bench::median(settled),
               p = bench::median(plain);
  printf("set: %d packages, %.1f MiB\n", kPackages, double(r.bytes) / (1 << 20));
  printf("row | first open, every archive hashed | %.0f ms | sha256sum %.0f ms | %.2fx |\n", f, h, f / h);
  printf("row | settled second open | %.0f ms | open without a set %.0f ms | %.2fx |\n", s, p, s / p);
  return 0;
}
