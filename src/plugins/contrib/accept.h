// Accept rules: the one matcher of a contribution's accept table against a file's index
// record, and the one lower-case extension of a path. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "files/index/record.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugins::contrib {

// Whether the accept table (null: no rule) takes the file. Members are read leniently:
// a value of another type counts as absent and empty strings are ignored.
bool acceptMatches(const plugincontract::schema::Document* accept, const files::Record& file);
// Whether pattern ("image/png", or "image/*") takes the MIME type; trimmed and compared
// without case; either empty never matches.
bool mediaTypeMatches(std::string_view pattern, std::string_view mime);
// The lower-case extension of the path's last segment with its dot; "" when it has none.
std::string FileExtension(std::string_view path);

}  // namespace zar::plugins::contrib
