// JSON checked against a JSON Schema that the package itself carries: every ".json"
// member of the archive is registered under "zyrpackage://" and its member name, so a
// package's schemas may refer to one another. The plugin runtime checks action inputs
// and results and event payload filters this way. Stateless; safe from any thread as
// long as the reader is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

}  // namespace zar::plugincontract
