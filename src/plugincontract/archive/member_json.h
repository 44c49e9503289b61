// JSON checked against a JSON Schema that the package itself carries: every ".json"
// member of the archive is registered under "zyrpackage://" and its member name, so a
// package's schemas may refer to one another. The plugin runtime checks action inputs
// and results and event payload filters this way. Stateless; safe from any thread as
// long as the reader is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"

namespace zar::plugincontract {

inline constexpr std::string_view kPackageSchemaScheme = "zyrpackage://";

// The reads of one package archive that the check needs; the ZIP archive reader
// provides them over a ".vizediraz" file.
class PackageMemberReader {
 public:
  virtual ~PackageMemberReader() = default;
  // The names of the member files (folders left out), or a "plugin.bad_archive" issue.
  virtual Result<std::vector<std::string>> ListMembers() const = 0;
  // The bytes of the first member named exactly name; more than bound bytes fail.
  virtual Result<std::string> ReadMember(std::string_view name, int64_t bound) const = 0;
};

// No error when data satisfies the package schema at schema_member; otherwise a
// PackageIssue ("plugin.invalid_input", "plugin.path_invalid", "plugin.not_found") or
// the reader's or compiler's error.
Status ValidatePackageMemberJSON(const PackageMemberReader& archive, std::string_view schema_member,
                                 std::string_view data);
// The same over the package archive at path, read through the ZIP reader.
Status ValidatePackageMemberJSON(const std::string& path, std::string_view schema_member, std::string_view data);

// The schemas of one package with its ".json" members read and registered once, each
// member compiled on its first use and kept: a caller that validates many documents
// against one release's schemas holds one of these per release and reads its archive
// once. Answers and refusals are those of ValidatePackageMemberJSON. Safe to share
// between threads.
class PackageSchemas {
 public:
  // Reads and registers every ".json" member; a member that does not parse or register
  // fails the whole set, as it fails every check of ValidatePackageMemberJSON.
  static Result<std::shared_ptr<PackageSchemas>> Read(const PackageMemberReader& archive);
  static Result<std::shared_ptr<PackageSchemas>> Read(const std::string& path);

  // The compiled schema at schema_member.
  Result<jsonschema::Schema> Compiled(std::string_view schema_member);
  // No error when value satisfies the schema at schema_member.
  Status Validate(std::string_view schema_member, const jsonschema::Document& value);

 private:
  PackageSchemas() = default;
  std::mutex mu_;  // a Compiler serves one thread at a time
  jsonschema::Compiler compiler_;
  std::vector<std::string> members_;  // sorted
  std::map<std::string, jsonschema::Schema, std::less<>> compiled_;
};

}  // namespace zar::plugincontract
