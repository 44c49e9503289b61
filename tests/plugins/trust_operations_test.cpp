// Adding and revoking publisher keys: what a new project's first additions do, the
// compare-and-swap, the limits and refusals (none of which touches the file), and
// revocation being final.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/plugin_signer.h"
#include "../support/tempdir.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace {

using plugincontract::PackageIssue;
using testing::PluginSigner;
using testing::ReadFile;
using testing::TempDir;

const base::Time kNow = base::Time::Date(2026, 12, 17, 9, 0, 0, 500000000);
constexpr std::string_view kNowText = "2026-12-17T09:00:00Z";

TrustKeyAddition addition(std::string id, const PluginSigner& signer) {
  return TrustKeyAddition{std::move(id), signer.PublicKeyDERBase64(), "Demo publisher", {"photo.*"}, ""};
}

void expectRefusal(const Error& err, std::string_view code, std::string_view detail) {
  const auto* issue = err.As<PackageIssue>();
  ASSERT_NE(issue, nullptr) << err.Message();
  EXPECT_EQ(issue->Code, code);
  EXPECT_EQ(issue->Detail, detail);
}

TEST(TrustOperations, FirstAddCreatesTheStoreAndASecondBlindAddConflicts) {
  TempDir dir;
  PluginSigner signer("photo-pub");
  TrustKeyAddition add = addition("  photo-pub ", signer);
  add.DisplayName = "  Photo publisher ";
  add.AllowedPluginIDs = {" photo.* ", "zar.photo"};
  auto first = AddTrustKey(dir.Path(), *loadTrustStore(dir.Path()), " ", add, kNow);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->UpdatedAt, kNowText);
  ASSERT_EQ(first->Keys.size(), 1u);
  const TrustKey& k = first->Keys[0];
  EXPECT_EQ(k.KeyID, "photo-pub");
  EXPECT_EQ(k.Algorithm, "Ed25519");
  EXPECT_EQ(k.PublicKey, signer.PublicKeyBase64());
  EXPECT_EQ(k.PublicKey.size(), 44u);
  EXPECT_EQ(k.DisplayName, "Photo publisher");
  EXPECT_EQ(k.AllowedPluginIDs, (std::vector<std::string>{"photo.*", "zar.photo"}));
  EXPECT_EQ(k.CreatedAt, kNowText);
  EXPECT_EQ(k.CreatedBy, "operator");

  auto on_disk = loadTrustStore(dir.Path());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->Keys[0].PublicKey, signer.PublicKeyBase64());
  const std::string before = ReadFile(TrustStorePath(dir.Path()));

  // A second process that still believes the project has no store.
  PluginSigner other("other");
  auto blind = AddTrustKey(dir.Path(), EmptyTrustStore(), "", addition("other", other), kNow);
  ASSERT_FALSE(blind.has_value());
  expectRefusal(blind.error(), "plugin.conflict", "trust-store updated_at \"2026-12-17T09:00:00Z\" is not \"\"");
  EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), before);

  auto informed = AddTrustKey(dir.Path(), *on_disk, kNowText, addition("other", other), kNow);
  ASSERT_TRUE(informed.has_value()) << informed.error().Message();
  EXPECT_EQ(informed->Keys.size(), 2u);
}

// Two changes in one second, or after the clock went back, still leave two versions, so
// a client holding the first cannot pass the precondition of the second.
TEST(TrustOperations, VersionsNeverRepeat) {
  TempDir dir;
  PluginSigner a("a"), b("b");
  auto first = AddTrustKey(dir.Path(), EmptyTrustStore(), "", addition("a", a), kNow);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto same_second = AddTrustKey(dir.Path(), *first, first->UpdatedAt, addition("b", b), kNow);
  ASSERT_TRUE(same_second.has_value()) << same_second.error().Message();
  EXPECT_EQ(same_second->UpdatedAt, "2026-12-17T09:00:01Z");
  EXPECT_EQ(same_second->Keys[1].CreatedAt, "2026-12-17T09:00:01Z");
  auto clock_back = RevokeTrustKey(dir.Path(), *same_second, same_second->UpdatedAt, "a", "",
                                   kNow.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(clock_back.has_value()) << clock_back.error().Message();
  EXPECT_EQ(clock_back->UpdatedAt, "2026-12-17T09:00:02Z");
  EXPECT_EQ(clock_back->Keys[0].RevokedAt, "2026-12-17T09:00:02Z");
  // The holder of the older version is refused.
  auto stale = RevokeTrustKey(dir.Path(), *same_second, same_second->UpdatedAt, "b", "", kNow);
  ASSERT_FALSE(stale.has_value());
  expectRefusal(stale.error(), "plugin.conflict",
              "trust-store updated_at \"2026-12-17T09:00:02Z\" is not \"2026-12-17T09:00:01Z\"");
  // A clock past the stored version is taken as it is.
  auto ahead =
      RevokeTrustKey(dir.Path(), *clock_back, clock_back->UpdatedAt, "b", "", kNow.Add(std::chrono::minutes(1)));
  ASSERT_TRUE(ahead.has_value()) << ahead.error().Message();
  EXPECT_EQ(ahead->UpdatedAt, "2026-12-17T09:01:00Z");
}

TEST(TrustOperations, AddRefusalsLeaveTheFileAlone) {
  TempDir dir;
  PluginSigner signer("k");
  auto seeded = AddTrustKey(dir.Path(), EmptyTrustStore(), "", addition("taken", signer), kNow);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
  auto revoked = RevokeTrustKey(dir.Path(), *seeded, kNowText, "taken", "", kNow);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Message();
  const std::string before = ReadFile(TrustStorePath(dir.Path()));

  struct Case {
    TrustKeyAddition add;
    std::string code;
    std::string detail;
  };
  auto with = [&](auto change) {
    TrustKeyAddition a = addition("fresh", signer);
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {with([](auto& a) { a.KeyID = " "; }), "plugin.invalid_input",
       "key_id is required and must match ^[A-Za-z0-9._-]+$"},
      {with([](auto& a) { a.KeyID = "a:b"; }), "plugin.invalid_input",
       "key_id is required and must match ^[A-Za-z0-9._-]+$"},
      {with([](auto& a) { a.DisplayName = "  "; }), "plugin.invalid_input", "display_name must be 1..100 characters"},
      {with([](auto& a) { a.DisplayName = std::string(101, 'n'); }), "plugin.invalid_input",
       "display_name must be 1..100 characters"},
      {with([](auto& a) { a.Actor = std::string(257, 'a'); }), "plugin.invalid_input",
       "created_by must be 1..256 characters"},
      {with([](auto& a) { a.AllowedPluginIDs = {}; }), "plugin.invalid_input",
       "allowed_plugin_ids must contain at least one pattern"},
      {with([](auto& a) { a.PublicKey = ""; }), "plugin.invalid_input", "public_key is required"},
      {with([](auto& a) { a.PublicKey = "AAAA"; }), "plugin.invalid_input",
       "public_key is not a usable Ed25519 public key"},
      // A revoked id stays taken.
      {with([](auto& a) { a.KeyID = "taken"; }), "plugin.invalid_input", "trust-store key_id \"taken\" already exists"},
  };
  for (const Case& c : cases) {
    auto out = AddTrustKey(dir.Path(), *revoked, kNowText, c.add, kNow);
    ASSERT_FALSE(out.has_value()) << c.detail;
    expectRefusal(out.error(), c.code, c.detail);
  }
  EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), before);
}

TEST(TrustOperations, TheStoreHoldsAtMost256Keys) {
  TempDir dir;
  PluginSigner signer("k");
  TrustStoreFile store = EmptyTrustStore();
  TrustKeyAddition add = addition("", signer);
  add.Actor = std::string(256, 'a');  // the longest actor is still one
  for (int i = 0; i < 256; i++) {
    add.KeyID = "key-" + std::to_string(i);
    auto next = AddTrustKey(dir.Path(), store, store.UpdatedAt, add, kNow.Add(std::chrono::seconds(i)));
    ASSERT_TRUE(next.has_value()) << i << ": " << next.error().Message();
    store = *next;
  }
  const std::string before = ReadFile(TrustStorePath(dir.Path()));
  add.KeyID = "key-256";
  auto over = AddTrustKey(dir.Path(), store, store.UpdatedAt, add, kNow.Add(std::chrono::hours(1)));
  ASSERT_FALSE(over.has_value());
  expectRefusal(over.error(), "plugin.limit_exceeded", "trust-store may contain at most 256 keys");
  EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), before);
  EXPECT_EQ(loadTrustStore(dir.Path())->Keys.size(), 256u);
}

TEST(TrustOperations, RevokeIsFinal) {
  TempDir dir;
  PluginSigner signer("k");
  auto added = AddTrustKey(dir.Path(), EmptyTrustStore(), "", addition("pub", signer), kNow);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  const base::Time later = kNow.Add(std::chrono::minutes(5));

  auto revoked = RevokeTrustKey(dir.Path(), *added, std::string(kNowText) + "\n", " pub ", "  alice ", later);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Message();
  EXPECT_EQ(revoked->UpdatedAt, "2026-12-17T09:05:00Z");
  EXPECT_EQ(revoked->Keys[0].RevokedAt, "2026-12-17T09:05:00Z");
  EXPECT_EQ(revoked->Keys[0].RevokedBy, "alice");
  EXPECT_EQ(added->Keys[0].RevokedAt, "");  // the caller's copy is not touched
  EXPECT_EQ(loadTrustStore(dir.Path())->Keys[0].RevokedBy, "alice");
  const std::string before = ReadFile(TrustStorePath(dir.Path()));

  struct Case {
    std::string key_id, actor, expected, code, detail;
  };
  const std::vector<Case> cases = {
      {" ", "", "2026-12-17T09:05:00Z", "plugin.invalid_input", "key_id is required"},
      {"pub", std::string(257, 'b'), "2026-12-17T09:05:00Z", "plugin.invalid_input",
       "revoked_by must be 1..256 characters"},
      {"nobody", "", "2026-12-17T09:05:00Z", "plugin.not_found", "unknown trust-store key nobody"},
      {"pub", "", "2026-12-17T09:05:00Z", "plugin.precondition_failed", "trust-store key \"pub\" is already revoked"},
  };
  for (const Case& c : cases) {
    auto out = RevokeTrustKey(dir.Path(), *revoked, c.expected, c.key_id, c.actor, later);
    ASSERT_FALSE(out.has_value()) << c.detail;
    expectRefusal(out.error(), c.code, c.detail);
  }
  // A stale expectation on a key that could still be revoked.
  auto stale = RevokeTrustKey(dir.Path(), *added, kNowText, "pub", "", later);
  ASSERT_FALSE(stale.has_value());
  expectRefusal(stale.error(), "plugin.conflict",
              "trust-store updated_at \"2026-12-17T09:05:00Z\" is not \"2026-12-17T09:00:00Z\"");
  EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), before);
}

}  // namespace
}  // namespace zar::plugins
