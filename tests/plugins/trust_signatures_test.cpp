// Signature evaluation over extracted package trees signed by the test publisher: every
// key state against a good and a bad signature, the release trust, and the documents
// and trees that make staging fail.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/plugin_signer.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/trust/signatures.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace {

using plugincontract::PackageIssue;
using testing::PluginSigner;
using testing::TempDir;

constexpr std::string_view kPluginID = "photo.palette";

// An extracted package tree with its content digest, to which signature files are added.
struct SignedTree {
  TempDir dir;
  testing::PluginPackage package = testing::MinimalPluginPackage(std::string("\0asm\1\0\0\0", 8));
  std::string digest;

  SignedTree() {
    package.WriteTree(dir.Path());
    digest = plugincontract::InventoryContentDigest(package.Inventory());
  }
  void Sign(const PluginSigner& s) { dir.Write(s.FilePath(), s.Document(digest)); }
  // A well-formed signature document whose bytes are another message's signature.
  void SignWrongly(const PluginSigner& s) { dir.Write(s.FilePath(), s.Document(digest, s.Sign("other bytes"))); }
  Result<SignatureEvaluation> Evaluate(const TrustStoreFile& store, std::vector<std::string> key_ids = {}) {
    return evaluateSignatures(dir.Path(), store, kPluginID, digest, key_ids);
  }
};

TrustKey keyOf(const PluginSigner& s, std::vector<std::string> patterns = {"photo.*"}) {
  TrustKey k;
  k.KeyID = s.KeyID();
  k.Algorithm = "Ed25519";
  k.PublicKey = s.PublicKeyBase64();
  k.DisplayName = s.KeyID();
  k.AllowedPluginIDs = std::move(patterns);
  k.CreatedAt = "2026-01-01T00:00:00Z";
  k.CreatedBy = "operator";
  return k;
}

void expectSignatureInvalid(const Result<SignatureEvaluation>& got, std::string_view detail) {
  ASSERT_FALSE(got.has_value()) << detail;
  const auto* issue = got.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr) << got.error().Message();
  EXPECT_EQ(issue->Code, "plugin.signature_invalid");
  EXPECT_EQ(issue->Detail, detail);
}

TEST(TrustSignatures, MessageIsTagZeroAndDigestBytes) {
  const std::string digest = "sha256:" + std::string(62, '0') + "ff";
  auto m = signatureMessage(digest);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 56u);
  EXPECT_EQ(m->substr(0, 24), std::string("zar.plugin.signature.v1") + '\0');
  EXPECT_EQ(m->back(), '\xff');
  EXPECT_EQ(*m, PluginSigner::Message(digest));

  auto not_hex = signatureMessage("sha256:zz");
  ASSERT_FALSE(not_hex.has_value());
  EXPECT_EQ(not_hex.error().As<PackageIssue>()->Detail, "content digest is not hex");
  auto short_digest = signatureMessage("sha256:abcd");
  ASSERT_FALSE(short_digest.has_value());
  EXPECT_EQ(short_digest.error().As<PackageIssue>()->Detail, "content digest is not 32 bytes");
}

TEST(TrustSignatures, WithoutSignatureFilesThePackageIsUnsigned) {
  SignedTree none;
  auto got = none.Evaluate(EmptyTrustStore());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Reports.empty());
  EXPECT_EQ(got->ReleaseTrust, "unsigned");

  SignedTree strays;
  strays.dir.Write("META-INF/signatures/README.txt", "not a signature");
  strays.dir.Write("META-INF/signatures/upper.JSON", "{");
  ASSERT_TRUE(base::MkdirAll(strays.dir / "META-INF/signatures/folder.json").has_value());
  got = strays.Evaluate(EmptyTrustStore());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Reports.empty());
  EXPECT_EQ(got->ReleaseTrust, "unsigned");
}

// Every key state against a good and a bad signature by that key.
TEST(TrustSignatures, KeyStatesAgainstGoodAndBadSignatures) {
  PluginSigner signer("photo-pub");
  struct Case {
    const char* state;
    std::optional<TrustKey> key;
    std::string valid;    // outcome of a good signature
    std::string invalid;  // outcome of a bad one, or "" when evaluation fails
  };
  TrustKey expired = keyOf(signer);
  expired.ExpiresAt = "2020-01-01T00:00:00Z";
  TrustKey expired_revoked = expired;
  expired_revoked.RevokedAt = "2019-06-01T00:00:00Z";
  expired_revoked.RevokedBy = "operator";
  TrustKey unreadable_expiry = keyOf(signer);
  unreadable_expiry.ExpiresAt = "someday";
  TrustKey future = keyOf(signer);
  future.ExpiresAt = "2999-01-01T00:00:00Z";
  TrustKey revoked = keyOf(signer);
  revoked.RevokedAt = "2026-06-01T00:00:00Z";
  revoked.RevokedBy = "operator";
  const std::vector<Case> cases = {
      {"not in the store", std::nullopt, "signed-untrusted", "signed-untrusted"},
      {"expired", expired, "signed-untrusted", "signed-untrusted"},
      {"expired and revoked", expired_revoked, "signed-untrusted", "signed-untrusted"},
      {"expiry unreadable", unreadable_expiry, "signed-untrusted", "signed-untrusted"},
      {"active, allowed", keyOf(signer), "signed-trusted", ""},
      {"active until later, allowed", future, "signed-trusted", ""},
      {"active, other plugins", keyOf(signer, {"zar.*", "photo"}), "signed-untrusted", ""},
      {"revoked", revoked, "revoked", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TrustStoreFile store;
    PluginSigner stranger("stranger");
    store.Keys.push_back(keyOf(stranger));
    if (c.key) store.Keys.push_back(*c.key);

    SignedTree good;
    good.Sign(signer);
    auto got = good.Evaluate(store);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->Reports.size(), 1u);
    EXPECT_EQ(got->Reports[0].KeyID, "photo-pub");
    EXPECT_EQ(got->Reports[0].Outcome, c.valid);
    EXPECT_EQ(got->ReleaseTrust, c.valid == "revoked" ? "signed-untrusted" : c.valid);

    SignedTree bad;
    bad.SignWrongly(signer);
    got = bad.Evaluate(store);
    if (c.invalid.empty()) {
      expectSignatureInvalid(got, "Ed25519 verify failed for key \"photo-pub\"");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Reports[0].Outcome, c.invalid);
    }
  }
}

TEST(TrustSignatures, ATrustedSignatureOutweighsARevokedOne) {
  PluginSigner old_key("a-old");
  PluginSigner new_key("b-new");
  TrustStoreFile store;
  store.Keys = {keyOf(new_key), keyOf(old_key)};
  store.Keys[1].RevokedAt = "2026-06-01T00:00:00Z";
  store.Keys[1].RevokedBy = "operator";
  SignedTree tree;
  tree.Sign(new_key);
  tree.Sign(old_key);
  auto got = tree.Evaluate(store, {"b-new", "a-old"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Reports.size(), 2u);
  EXPECT_EQ(got->Reports[0].KeyID, "a-old");  // file-name order
  EXPECT_EQ(got->Reports[0].Outcome, "revoked");
  EXPECT_EQ(got->Reports[1].KeyID, "b-new");
  EXPECT_EQ(got->Reports[1].Outcome, "signed-trusted");
  EXPECT_EQ(got->ReleaseTrust, "signed-trusted");
}

TEST(TrustSignatures, DocumentsThatFailTheEvaluation) {
  PluginSigner signer("photo-pub");
  TrustStoreFile store;
  store.Keys = {keyOf(signer)};
  TrustStoreFile broken_key = store;
  broken_key.Keys[0].PublicKey = base::Base64Encode(std::string(33, 'k'));
  const std::string other_digest = "sha256:" + std::string(64, 'a');
  const TrustStoreFile empty;

  struct Case {
    const char* name;
    std::string file;  // below META-INF/signatures
    std::string text;  // "" for the signer's good document
    const TrustStoreFile* store;
    std::vector<std::string> key_ids;
    std::string detail;
  };
  SignedTree probe;
  const std::string good = signer.Document(probe.digest);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<Case> cases = {
      {"another package's digest, unknown key", "photo-pub.json", signer.Document(other_digest),
       &empty, {}, "signature contentDigest does not match package"},
      {"key id differs from the file name", "other.json", good, &store, {},
       "signature keyId \"photo-pub\" does not match filename stem \"other\""},
      {"key id outside the publisher's list", "photo-pub.json", good, &store, {"someone-else"},
       "signature keyId \"photo-pub\" is not in publisher.key_ids"},
      {"algorithm", "photo-pub.json", replaced("\"Ed25519\"", "\"RSA\""), &store, {},
       "signature algorithm is not Ed25519"},
      {"signature text", "photo-pub.json", replaced("\"signature\":\"", "\"signature\":\"*"), &store, {},
       "signature is not standard base64"},
      {"unusable stored key", "photo-pub.json", good, &broken_key, {},
       "trust-store key \"photo-pub\" is not a usable Ed25519 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedTree tree;
    tree.dir.Write("META-INF/signatures/" + c.file, c.text);
    expectSignatureInvalid(tree.Evaluate(*c.store, c.key_ids), c.detail);
  }

  SignedTree not_json;
  not_json.dir.Write("META-INF/signatures/photo-pub.json", "{\"keyId\":");
  auto got = not_json.Evaluate(store);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<PackageIssue>(), nullptr);
  EXPECT_EQ(got.error().As<PackageIssue>()->Code, "plugin.signature_invalid");
  EXPECT_NE(got.error().As<PackageIssue>()->Detail.find("parse JSON"), std::string::npos);
}

TEST(TrustSignatures, LinksNeverLeadOutOfTheTree) {
  PluginSigner signer("photo-pub");
  TrustStoreFile store;
  store.Keys = {keyOf(signer)};
  TempDir outside;
  SignedTree source;
  outside.Write("signatures/photo-pub.json", signer.Document(source.digest));

  SignedTree folder_link;
  ASSERT_TRUE(base::MkdirAll(folder_link.dir / "META-INF").has_value());
  ASSERT_EQ(::symlink((outside / "signatures").c_str(), (folder_link.dir / "META-INF/signatures").c_str()), 0);
  auto got = folder_link.Evaluate(store);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<PackageIssue>(), nullptr) << got.error().Message();
  EXPECT_EQ(got.error().As<PackageIssue>()->Code, "plugin.path_invalid");

  SignedTree file_link;
  ASSERT_TRUE(base::MkdirAll(file_link.dir / "META-INF/signatures").has_value());
  ASSERT_EQ(::symlink((outside / "signatures/photo-pub.json").c_str(),
                      (file_link.dir / "META-INF/signatures/photo-pub.json").c_str()),
            0);
  got = file_link.Evaluate(store);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<PackageIssue>(), nullptr) << got.error().Message();
  EXPECT_EQ(got.error().As<PackageIssue>()->Code, "plugin.path_invalid");
}

TEST(TrustSignatures, ReleaseTrustOfOutcomes) {
  auto trust = [](std::vector<std::string> outcomes) {
    std::vector<SignatureReport> reports;
    for (auto& o : outcomes) reports.push_back(SignatureReport{"k", o});
    return aggregateReleaseTrust(reports);
  };
  EXPECT_EQ(trust({}), "unsigned");
  EXPECT_EQ(trust({"revoked"}), "signed-untrusted");
  EXPECT_EQ(trust({"signed-untrusted", "revoked"}), "signed-untrusted");
  EXPECT_EQ(trust({"revoked", "signed-untrusted", "signed-trusted"}), "signed-trusted");
}

}  // namespace
}  // namespace zar::plugins
