#include "plugincontract/archive/member_json.h"

#include <algorithm>

#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract {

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

}  // namespace zar::plugincontract
