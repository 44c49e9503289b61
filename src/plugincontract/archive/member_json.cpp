#include "plugincontract/archive/member_json.h"

#include <algorithm>

#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract {
namespace memberjson {

// The package archive at a path, each read opening it afresh as the bounded read does.
class ZipMembers : public PackageMemberReader {
 public:
  explicit ZipMembers(const std::string& path) : path_(path) {}
  Result<std::vector<std::string>> ListMembers() const override { return ListPackageMembers(path_, ""); }
  Result<std::string> ReadMember(std::string_view name, int64_t bound) const override {
    return readZIPMemberBounded(path_, name, bound);
  }

 private:
  const std::string& path_;
};

}  // namespace memberjson

Status ValidatePackageMemberJSON(const PackageMemberReader& archive, std::string_view schema_member,
                                 std::string_view data) {
  std::string name(base::TrimSpace(schema_member));
  if (name.empty()) return FailIssue("plugin.invalid_input", "schema member path is required");
  if (auto issue = CheckMemberPath(name)) return Fail(Error::Of(*issue));

  std::vector<std::string> members = ZAR_TRY(archive.ListMembers());
  std::sort(members.begin(), members.end());
  jsonschema::Compiler compiler;
  bool registered = false;
  for (const std::string& member : members) {
    if (!base::HasSuffix(member, ".json")) continue;
    std::string bytes = ZAR_TRY(archive.ReadMember(member, kMaxMemberBytes));
    auto doc = jsonschema::ParseJSON(bytes);
    if (!doc) return FailIssue("plugin.invalid_input", Sprintf("parse schema %s: %s", member, doc.error().Message()));
    if (auto added = compiler.AddResource(std::string(kPackageSchemaScheme) + member, std::move(*doc)); !added) {
      return Fail(Errorf("register schema %s: %w", member, added.error()));
    }
    registered = registered || member == name;
  }
  if (!registered) return FailIssue("plugin.not_found", Sprintf("missing ZIP member %s", name));
  jsonschema::Schema schema = ZAR_TRY(compiler.Compile(std::string(kPackageSchemaScheme) + name));

  auto value = schema::DecodeJSONDocument(data);
  if (!value) return FailIssue("plugin.invalid_input", value.error().Message());
  if (auto verdict = schema.Validate(*value); !verdict) {
    return FailIssue("plugin.invalid_input", verdict.error().Message());
  }
  return {};
}

Status ValidatePackageMemberJSON(const std::string& path, std::string_view schema_member, std::string_view data) {
  return ValidatePackageMemberJSON(memberjson::ZipMembers(path), schema_member, data);
}

Result<std::shared_ptr<PackageSchemas>> PackageSchemas::Read(const PackageMemberReader& archive) {
  std::shared_ptr<PackageSchemas> out(new PackageSchemas());
  std::vector<std::string> members = ZAR_TRY(archive.ListMembers());
  std::sort(members.begin(), members.end());
  for (const std::string& member : members) {
    if (!base::HasSuffix(member, ".json")) continue;
    std::string bytes = ZAR_TRY(archive.ReadMember(member, kMaxMemberBytes));
    auto doc = jsonschema::ParseJSON(bytes);
    if (!doc) return FailIssue("plugin.invalid_input", Sprintf("parse schema %s: %s", member, doc.error().Message()));
    if (auto added = out->compiler_.AddResource(std::string(kPackageSchemaScheme) + member, std::move(*doc));
        !added) {
      return Fail(Errorf("register schema %s: %w", member, added.error()));
    }
    out->members_.push_back(member);
  }
  return out;
}

Result<std::shared_ptr<PackageSchemas>> PackageSchemas::Read(const std::string& path) {
  return Read(memberjson::ZipMembers(path));
}

Result<jsonschema::Schema> PackageSchemas::Compiled(std::string_view schema_member) {
  std::string name(base::TrimSpace(schema_member));
  if (name.empty()) return FailIssue("plugin.invalid_input", "schema member path is required");
  if (auto issue = CheckMemberPath(name)) return Fail(Error::Of(*issue));
  std::lock_guard lock(mu_);
  if (auto it = compiled_.find(name); it != compiled_.end()) return it->second;
  if (!std::binary_search(members_.begin(), members_.end(), name)) {
    return FailIssue("plugin.not_found", Sprintf("missing ZIP member %s", name));
  }
  jsonschema::Schema schema = ZAR_TRY(compiler_.Compile(std::string(kPackageSchemaScheme) + name));
  compiled_.emplace(name, schema);
  return schema;
}

Status PackageSchemas::Validate(std::string_view schema_member, const jsonschema::Document& value) {
  jsonschema::Schema schema = ZAR_TRY(Compiled(schema_member));
  if (auto verdict = schema.Validate(value); !verdict) {
    return FailIssue("plugin.invalid_input", verdict.error().Message());
  }
  return {};
}

}  // namespace zar::plugincontract
