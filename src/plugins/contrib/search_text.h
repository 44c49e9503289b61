// Search text from plugins: at most one plugin's inspector text joins a file's full-text
// entry, the text of the plugin that fills the capability slot "files.search-text" for
// that file. The engine applies it through the host's searchIndex backend; this part
// decides whose text it is, hands an answer's text on, lists the files a release fed,
// and recomputes the text of given files after their rows went away. Keeps no data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/index/record.h"

namespace zar::plugins {
class ContributionsHost;  // plugins/host/contributions_host.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

struct InspectorContribution;

inline constexpr std::string_view kSearchTextSlot = "files.search-text";

// Whether plugin_id fills "files.search-text" for the file: the occupant the operator
// selected for the file's accept key, else the only occupant; a selection naming none
// of the occupants counts for nothing. Takes mu; never fails.
bool pluginFillsSearchTextSlot(ContributionsHost& host, std::string_view plugin_id, const files::Record& file);
// After an answer was stored: hands its text, trimmed, to the search index when the
// host has one and the answer's plugin fills the slot. The outcome is not reported.
// The caller must not hold mu.
void refreshSearchFTS(ContributionsHost& host, const base::Context& ctx, std::string_view text,
                      const InspectorContribution& inspector, const files::Record& file);
// The paths of the plugin's complete rows with search text (of that release when the
// digest is not empty), ordered. Takes no lock of the host.
Result<std::vector<std::string>> pluginSearchPaths(ContributionsHost& host, std::string_view plugin_id,
                                                   std::string_view content_digest);
// Sets each path's supplement to the text of its first qualifying row, or to none, in
// order; stops at the first error. Paths not indexed are skipped. The caller must not
// hold mu.
Status refreshSearchPaths(ContributionsHost& host, const base::Context& ctx, const std::vector<std::string>& paths);

// Points the host's search-text seam (the lifecycle's pluginSearchPaths and
// refreshSearchPaths) here, over the hooks installed before.
void InstallSearchText(const std::shared_ptr<ContributionsHost>& host);

}  // namespace zar::plugins::contrib
