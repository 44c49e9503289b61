// Package JSON checked against schemas the package carries, read through the member
// reader interface from an in-memory member table.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "plugincontract/archive/member_json.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract {
namespace {

class MemoryMembers : public PackageMemberReader {
 public:
  explicit MemoryMembers(std::map<std::string, std::string> members) : members_(std::move(members)) {}
  Result<std::vector<std::string>> ListMembers() const override {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : members_) names.push_back(name);
    return names;
  }
  Result<std::string> ReadMember(std::string_view name, int64_t bound) const override {
    auto it = members_.find(std::string(name));
    if (it == members_.end()) return Fail("missing ZIP member " + std::string(name));
    if (static_cast<int64_t>(it->second.size()) > bound) return Fail("too large");
    return it->second;
  }

 private:
  std::map<std::string, std::string> members_;
};

// A package whose input schema refers to a definition in a second member by its
// package address.
const MemoryMembers kPackage({
    {"schemas/input.json", R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
      "required": ["name"], "properties": {"name": {"$ref": "zyrpackage://schemas/common.json#/$defs/name"}}})"},
    {"schemas/common.json", R"({"$defs": {"name": {"type": "string", "minLength": 1}}})"},
    {"zar-plugin.toml", "not json at all"},
});

struct Want {
  std::string code;
  std::string detail_prefix;
};

Want issueOf(const Status& s) {
  if (s) return {};
  const PackageIssue* issue = s.error().As<PackageIssue>();
  if (issue == nullptr) return {"(plain)", s.error().Message()};
  return {issue->Code, issue->Detail};
}

TEST(PackageMemberJSON, ValidatesAgainstPackageSchemasThatReferToEachOther) {
  EXPECT_TRUE(ValidatePackageMemberJSON(kPackage, " schemas/input.json ", R"({"name": "x"})"));
  struct Case {
    std::string member, data, code, detail_prefix;
  };
  const Case cases[] = {
      {"  ", "{}", "plugin.invalid_input", "schema member path is required"},
      {"../input.json", "{}", "plugin.path_invalid", "path escapes archive root"},
      {"schemas/other.json", "{}", "plugin.not_found", "missing ZIP member schemas/other.json"},
      // A member that is not ".json" is never registered as a schema.
      {"zar-plugin.toml", "{}", "plugin.not_found", "missing ZIP member zar-plugin.toml"},
      {"schemas/input.json", R"({"name": "x"} 1)", "plugin.invalid_input", "parse JSON: "},
      {"schemas/input.json", R"({"name": ""})", "plugin.invalid_input", ""},
  };
  for (const Case& c : cases) {
    Want got = issueOf(ValidatePackageMemberJSON(kPackage, c.member, c.data));
    EXPECT_EQ(got.code, c.code) << c.member << " " << c.data;
    EXPECT_TRUE(got.detail_prefix.starts_with(c.detail_prefix)) << got.detail_prefix;
  }
}

TEST(PackageMemberJSON, AnUnparsableJSONMemberFailsTheCheck) {
  MemoryMembers broken({
      {"a.json", R"({"type": "object"})"},
      {"b.json", "{"},
  });
  Want got = issueOf(ValidatePackageMemberJSON(broken, "a.json", "{}"));
  EXPECT_EQ(got.code, "plugin.invalid_input");
  EXPECT_TRUE(got.detail_prefix.starts_with("parse schema b.json: ")) << got.detail_prefix;
}

}  // namespace
}  // namespace zar::plugincontract
