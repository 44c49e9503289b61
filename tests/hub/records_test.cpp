#include "hub/records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace zar::hub {
namespace {

template <class T>
std::string encode(const T& v) {
  auto s = json::Encode(v);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : std::string();
}

TEST(HubRecords, EmptyMembersAreLeftOut) {
  EXPECT_EQ(encode(Room{"r1", "", 0}), R"({"id":"r1"})");
  EXPECT_EQ(encode(Room{"r1", "Team", 1700000000}), R"({"id":"r1","name":"Team","closedAt":1700000000})");
  EXPECT_EQ(encode(SubmitChangesetResponse{7, false}), R"({"revision":7})");
  EXPECT_EQ(encode(SubmitChangesetResponse{7, true}), R"({"revision":7,"staleBase":true})");
  EXPECT_EQ(encode(ManifestEntry{"a.txt", "file", "sha256:ab", 0}),
            R"({"path":"a.txt","type":"file","hash":"sha256:ab"})");
  EXPECT_EQ(encode(Manifest{"r1", 0, {}}), R"({"room":"r1","revision":0,"entries":null})");
  EXPECT_EQ(encode(RoomMember{"p", "d", RoleReader}), R"({"personKey":"p","deviceKey":"d","role":"reader"})");
}

TEST(HubRecords, RevisionCarriesItsChangesetAsStored) {
  Revision rev;
  rev.Number = 3;
  rev.Changeset = Changeset{"cs1", "r1", 2, "pk", "dk", {Operation{"rename", "b.txt", "a.txt", ""}}};
  const std::string text = encode(rev);
  EXPECT_EQ(text, R"({"revision":3,"changeset":{"id":"cs1","room":"r1","baseRevision":2,"authorPerson":"pk",)"
                  R"("authorDevice":"dk","operations":[{"op":"rename","path":"b.txt","from":"a.txt"}]}})");
  Revision back;
  ASSERT_TRUE(json::Decode(text, back).has_value());
  EXPECT_EQ(back.Changeset.Operations, rev.Changeset.Operations);
  EXPECT_EQ(back.Number, 3);
}

TEST(HubRecords, NormalizeHashRemovesOneLowerCasePrefix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" sha256:ABC ", "ABC"}, {"SHA256:x", "SHA256:x"}, {"sha256:sha256:x", "sha256:x"},
      {"sha256:", ""},         {"\tabc\n", "abc"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHash(c.in), c.want) << c.in;
}

TEST(HubRecords, RandomIDIsThirtyTwoLowerHexDigits) {
  auto a = randomID();
  auto b = randomID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(HubRecords, RolesAreExactTexts) {
  struct Case {
    const char* role;
    bool valid, write;
  } cases[] = {{"owner", true, true},   {"editor", true, true},  {"reader", true, false},
               {"Owner", false, false}, {"admin", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Role{c.role}.valid(), c.valid) << c.role;
    EXPECT_EQ(Role{c.role}.allowsWrite(), c.write) << c.role;
  }
}

}  // namespace
}  // namespace zar::hub
