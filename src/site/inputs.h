// The inputs of a site compile: every project file that went into a tree's export with
// the SHA-256 of its content, recorded while the tree compiles, checked again before the
// export is published, and compared later to tell whether an export is stale. The
// typed-document index is digested by its document rows (outside compile outputs), so
// indexing an export's own pages does not make it stale.
// An inputSet belongs to one compile and is thread-safe; so are the free functions.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "files/docs/sitetree.h"
#include "site/out.h"
#include "site/records.h"

namespace zar::site {

// The typed-document index as an input path.
inline constexpr std::string_view kTypeStoreInput = ".zevarizov/db/types.sqlite";

class inputSet {
 public:
  // root: the absolute project root; resolve: the compile caller's resolver (may be empty).
  inputSet(std::string root, PathResolver resolve);

  inputSet(const inputSet&) = delete;
  inputSet& operator=(const inputSet&) = delete;
  ~inputSet();

  // Records path (trimmed; "@" paths as written, others in slash form) with its digest,
  // taken only the first time; a blank path is ignored. Fails "site input %s: %w". A
  // path addAllAhead holds counts as recorded.
  Status add(std::string_view path);
  // add of each path in order, the digests taken on a few threads: the paths before the
  // first that fails are recorded, and that failure is the answer.
  Status addAll(const std::vector<std::string>& paths);
  // addAll on a thread of its own, beside the caller's work; settle answers what addAll
  // would have. Every call but add waits for it first.
  void addAllAhead(std::vector<std::string> paths);
  // Waits for addAllAhead; its answer, told once.
  Status settle();
  // Records the tree file and every file the tree names itself: per node its layout and
  // that layout's assets, its condition file and its slot files; then edge conditions.
  Status addTree(std::string_view tree_path, const files::SiteTree& tree);
  // The inputs sorted by path.
  std::vector<Input> list() const;
  // True when every input still has its recorded digest; fails "site input %s: %w".
  Result<bool> unchanged() const;
  // How many threads digest a batch of inputs at most (fewer on a smaller machine).
  static constexpr size_t kDigestThreads = 8;

 private:
  // The paths of p not recorded yet, normalised, each once.
  std::vector<std::string> freshOf(const std::vector<std::string>& p) const;
  // Digests fresh and records them up to the first failure, which is the answer.
  Status record(std::vector<std::string> fresh);
  // Waits for addAllAhead, keeping its answer for settle.
  void await() const;

  std::string root_;
  PathResolver resolve_;
  mutable std::mutex mu_;  // guards inputs_ and ahead_, never held while a digest is taken
  std::map<std::string, std::string> inputs_;  // path to digest ("" for a missing file)
  std::set<std::string> ahead_;               // the paths addAllAhead is digesting
  Status ahead_result_;                       // addAllAhead's answer, until settled
  mutable std::mutex await_mu_;               // serialises the waits for ahead_thread_
  mutable std::jthread ahead_thread_;         // last: joined before the state goes
};

// The digest of one input: "" when the file does not exist or its reference is refused
// (outside its volume, or in a ".zevarizov" folder: no page reads such a file); a
// folder or other non-regular entry fails with files::ErrNotRegular.
Result<std::string> inputDigest(std::string_view root, std::string_view path, const PathResolver& resolve);
// The digest of the typed-document index at abs, over its document and property rows
// except those of documents inside compile outputs; "" when the file does not exist.
Result<std::string> typeStoreDigest(std::string_view root, const std::string& abs);
// True unless inputs is non-empty and every input has a path and its recorded digest.
bool inputsStale(std::string_view root, const std::vector<Input>& inputs, const PathResolver& resolve);

}  // namespace zar::site
