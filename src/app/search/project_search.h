// The search room: engine search across the shared index and every shard (one cursor
// per store, merged in order), its count, and the meaning search over the vector index.
// A class over the engine core and the index room (implicit scans). Thread-safe; the
// store list is taken under the main lock, the queries run with it released.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/reads.h"
#include "base/context.h"
#include "base/error.h"
#include "files/query/listing.h"
#include "files/query/query.h"

namespace zar::app {

class Core;
class FileIndex;
class ProjectVectors;

class ProjectSearch {
 public:
  // vectors is not used while constructing: the vector room may be built after this one.
  ProjectSearch(Core& core, FileIndex& index, ProjectVectors& vectors) : core_(core), index_(index), vectors_(vectors) {}

  // One page of search results across the index stores of the volumes (all when empty).
  Result<files::Listing> SearchModeOpts(const base::Context& ctx, std::string_view query, std::string_view mode,
                                        std::string_view folder, const std::vector<std::string>& volumes,
                                        files::BrowseOpts opts);
  // The number of files SearchModeOpts lists over all pages for the same arguments.
  Result<int> SearchHitCount(const base::Context& ctx, std::string_view query, std::string_view mode,
                             std::string_view folder, const std::vector<std::string>& volumes);
  // Whether meaning and combined searches may run: the vector room's VectorPluginActive.
  bool VectorPluginActive();

 private:
  // Below the public calls the query is parsed once, in the search's prelude, and the
  // parsed form is handed down.

  // SearchHitCount of an already parsed query, the mode normalised.
  Result<int> hitCount(const base::Context& ctx, const files::Query& q, const std::string& mode,
                       std::string_view folder, const std::vector<std::string>& volumes);
  // Fills TotalFiles and Truncated of a search result when opts.Count is set; a known
  // total (from the page's own query) spares counting again.
  Result<files::Listing> finishSearch(const base::Context& ctx, const files::Query& q, const std::string& mode,
                                      std::string_view folder, const std::vector<std::string>& volumes,
                                      const files::BrowseOpts& opts, files::Listing listing,
                                      std::optional<int64_t> known_total = std::nullopt);
  // The word search; extra paths count as hits when they pass the restrictions. Sets
  // total when the page's query counted every hit on the way.
  Result<files::Listing> searchWords(const base::Context& ctx, const files::Query& q,
                                     const std::vector<std::string>& volumes, const files::BrowseOpts& opts,
                                     const std::vector<std::string>& extra, std::optional<int64_t>* total = nullptr);
  // The total of searchWords.
  Result<int> searchWordsCount(const base::Context& ctx, const files::Query& q,
                               const std::vector<std::string>& volumes, const std::vector<std::string>& extra);
  // The meaning search (unpaged) over the index covering the folder; an empty listing
  // while the project has no vector index.
  Result<files::Listing> searchMeaning(const base::Context& ctx, const files::Query& q, std::string_view folder,
                                       const std::vector<std::string>& volumes);
  // The combined page of mode "both": the scored meaning records (ranked, nearest
  // first) then the other word hits in word order; extra holds the meaning paths.
  Result<files::Listing> searchBoth(const base::Context& ctx, const files::Query& q,
                                    const std::vector<std::string>& volumes, const files::BrowseOpts& opts,
                                    const std::vector<files::Record>& ranked, const std::vector<std::string>& extra);
  // The index records of the vector hits' files, keyed by stored path.
  Result<std::map<std::string, files::Record>> recordsForVectorHits(const base::Context& ctx,
                                                                     const std::vector<VectorHit>& hits);
  // The k nearest chunks to text in the vector index serving folder; nullopt while the
  // project has no index.
  Result<std::optional<std::vector<VectorHit>>> searchVectors(const base::Context& ctx, std::string_view folder,
                                                              std::string_view text, int k);

  Core& core_;
  FileIndex& index_;
  ProjectVectors& vectors_;
};

}  // namespace zar::app
