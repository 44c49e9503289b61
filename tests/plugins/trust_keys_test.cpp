// Key rules of the trust store: key ids, plugin-id patterns and their glob, the forms a
// public key may be given in, and expiry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/plugin_signer.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace {

using plugincontract::PackageIssue;
using testing::PluginSigner;

TEST(TrustKeys, KeyIDs) {
  EXPECT_TRUE(validTrustKeyID("Demo_key-1.v2"));
  EXPECT_TRUE(validTrustKeyID(std::string(128, 'k')));
  for (const std::string& bad : {std::string(), std::string(129, 'k'), std::string("a b"), std::string("a/b"), std::string("é")}) {
    EXPECT_FALSE(validTrustKeyID(bad)) << bad;
  }
}

TEST(TrustKeys, PatternsAreTrimmedInOrder) {
  auto out = normalizeAllowedPluginIDs({" photo.* ", "zar.examples.echo", "*"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, (std::vector<std::string>{"photo.*", "zar.examples.echo", "*"}));
}

TEST(TrustKeys, PatternRefusals) {
  struct Case {
    std::vector<std::string> patterns;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{}, "allowed_plugin_ids must contain at least one pattern"},
      {std::vector<std::string>(65, "a.*"), "allowed_plugin_ids may contain at most 64 patterns"},
      {{"a.*", "  "}, "allowed_plugin_ids pattern must not be empty"},
      {{"Photo.*"}, "allowed_plugin_ids pattern \"Photo.*\" is invalid"},
      {{"photo.[ab]"}, "allowed_plugin_ids pattern \"photo.[ab]\" is invalid"},
      {{"photo/x"}, "allowed_plugin_ids pattern \"photo/x\" is invalid"},
      // Differing only by surrounding white space is the same pattern.
      {{"photo.*", " photo.* "}, "duplicate allowed_plugin_ids pattern \"photo.*\""},
  };
  for (const Case& c : cases) {
    auto out = normalizeAllowedPluginIDs(c.patterns);
    ASSERT_FALSE(out.has_value()) << c.detail;
    const auto* issue = out.error().As<PackageIssue>();
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->Code, "plugin.invalid_input");
    EXPECT_EQ(issue->Detail, c.detail);
  }
}

TEST(TrustKeys, GlobMatchesTheWholeID) {
  struct Case {
    const char* pattern;
    const char* id;
    bool want;
  };
  const Case cases[] = {
      {"photo.*", "photo.palette", true},  {"photo.*", "photo.tools.x", true}, {"photo.*", "photo", false},
      {"photo.*", "photo.", true},         {"photo.*", "xphoto.a", false},     {"*", "zar.examples.echo", true},
      {"*.echo", "zar.examples.echo", true}, {"zar.*.echo", "zar.examples.echo", true},
      {"zar.*.echo", "zar.echo", false},   {"a*b*c", "aXbYbZc", true},         {"a*b*c", "aXbYbZ", false},
      {"zar.ex?mples.echo", "zar.examples.echo", true}, {"exact.id", "exact.id", true},
      {"exact.id", "exact.idx", false},
      // Malformed globs never match, whatever they would spell.
      {"photo.[a-z]*", "photo.palette", false}, {"photo\\.x", "photo.x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pluginIDAllowed({c.pattern}, c.id), c.want) << c.pattern << " vs " << c.id;
  }
  EXPECT_TRUE(pluginIDAllowed({"other.*", "photo.*"}, "photo.palette"));
  EXPECT_FALSE(pluginIDAllowed({}, "photo.palette"));
}

TEST(TrustKeys, EveryPublicKeyFormIsStoredAsOneText) {
  PluginSigner signer("demo");
  const std::string want = signer.PublicKeyBase64();
  ASSERT_EQ(want.size(), 44u);
  ASSERT_EQ(want.back(), '=');
  for (const std::string& form : {signer.PublicKeyPEM(), "  " + signer.PublicKeyBase64() + "\n",
                                  signer.PublicKeyDERBase64(), "\r\n" + signer.PublicKeyPEM()}) {
    auto stored = normalizeTrustPublicKey(form);
    ASSERT_TRUE(stored.has_value()) << form << ": " << stored.error().Message();
    EXPECT_EQ(*stored, want) << form;
  }
  auto raw = parseEd25519PublicKey(signer.PublicKeyDERBase64());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, signer.PublicKey());
}

TEST(TrustKeys, UnusablePublicKeys) {
  PluginSigner signer("demo");
  const std::string der = signer.PublicKeyDER();
  // A P-256 key's SubjectPublicKeyInfo head: a well-formed key of another kind.
  const std::string p256 = std::string("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d"
                                       "\x03\x01\x07\x03\x42\x00\x04",
                                       27) +
                           std::string(64, '\x11');
  std::string with_params = der;
  with_params[1] = '\x2c';
  with_params.insert(4, "\x05\x00", 2);  // never used by Ed25519 keys
  with_params[3] = '\x07';
  struct Case {
    std::string text;
    std::string parse_error;
  };
  const std::vector<Case> cases = {
      {"not base64!", ""},
      {base::Base64Encode(std::string(31, 'k')), "public key is not 32-byte Ed25519 or PKIX"},
      {base::Base64Encode(der.substr(0, der.size() - 1)), "public key is not 32-byte Ed25519 or PKIX"},
      {base::Base64Encode(with_params), "public key is not 32-byte Ed25519 or PKIX"},
      {base::Base64Encode(p256), "PKIX key is not Ed25519"},
      {"-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(p256) + "\n-----END PUBLIC KEY-----\n",
       "PEM key is not Ed25519"},
      {"-----BEGIN PUBLIC KEY-----\n" + signer.PublicKeyBase64() + "\n-----END PUBLIC KEY-----\n",
       "PEM block is not a PKIX public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseEd25519PublicKey(c.text);
    ASSERT_FALSE(parsed.has_value());
    if (!c.parse_error.empty()) {
      EXPECT_EQ(parsed.error().Message(), c.parse_error);
    }
    auto stored = normalizeTrustPublicKey(c.text);
    ASSERT_FALSE(stored.has_value());
    ASSERT_NE(stored.error().As<PackageIssue>(), nullptr);
    EXPECT_EQ(stored.error().As<PackageIssue>()->Detail, "public_key is not a usable Ed25519 public key");
  }
  auto empty = normalizeTrustPublicKey(" \n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().As<PackageIssue>()->Detail, "public_key is required");
}

TEST(TrustKeys, Expiry) {
  const base::Time now = base::Time::Date(2026, 12, 17, 9, 0, 0);
  struct Case {
    const char* expires_at;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"2026-12-17T09:00:01Z", false},
      {"2026-12-17T10:00:00+01:00", true},  // the same instant as now
      {"2026-12-17T09:00:00Z", true},
      {"2026-12-16T00:00:00Z", true},
      {"tomorrow", true},
      {"2026-12-18", true},
  };
  for (const Case& c : cases) {
    TrustKey k;
    k.ExpiresAt = c.expires_at;
    EXPECT_EQ(k.expired(now), c.want) << c.expires_at;
  }
}

TEST(TrustKeys, LookupTakesTheFirstEd25519KeyOfThatID) {
  TrustStoreFile store;
  store.Keys.resize(3);
  store.Keys[0].KeyID = "k";
  store.Keys[0].Algorithm = "RSA";
  store.Keys[1].KeyID = "k";
  store.Keys[1].Algorithm = "Ed25519";
  store.Keys[1].DisplayName = "second";
  store.Keys[2] = store.Keys[1];
  store.Keys[2].DisplayName = "third";
  ASSERT_NE(lookupTrustKey(store, "k"), nullptr);
  EXPECT_EQ(lookupTrustKey(store, "k")->DisplayName, "second");
  EXPECT_EQ(lookupTrustKey(store, "K"), nullptr);
}

}  // namespace
}  // namespace zar::plugins
