// The typed-document index of a project: .zevarizov/db/types.sqlite with its tables
// docs and doc_props, which the site compiler reads too, plus the memory copy that
// answers every listing, field list and facet (index.h). Thread-safe; lock order is
// wmu_ before imu_. Held by shared_ptr, closed by its owner when the project closes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "doctypes/crunch.h"
#include "doctypes/index.h"
#include "doctypes/registry.h"

namespace zar::base::sqlite {
class Pool;
}

namespace zar::doctypes {

// The number of rows a full re-index hands to each UpsertBatch.
inline constexpr size_t kUpsertBatchRows = 100;

// <root>/.zevarizov/db/types.sqlite.
std::string StorePath(const std::string& root);
// path with "%", "?" and "#" percent-encoded for a "file:" URI; nothing else changes.
std::string uriPath(std::string_view path);

class Store {
  // A re-index that found the store empty writes its rows without the secondary
  // indexes, which it drops in its first commit and makes again, in one pass over the
  // rows, in its last (or when it is cut short; a store opened after a crash in between
  // gets them from the schema script).
  struct bulkLoad {
    bool asked = false;     // whether the first write looked at the store
    bool dropped = false;   // the indexes are dropped and not yet made again
    uint64_t writes = 0;    // writes_ after the re-index's own last write
    bool others = false;    // another write came in between two of the re-index's
    std::vector<std::string> paths;  // every path the re-index wrote
  };

 public:
  // Creates the parent folder, opens the database (WAL, busy timeout 30 s, at most 4
  // connections) and applies the schema; the memory copy is not loaded yet. skipped,
  // when set, hears of every row the load leaves out (it must not call the store).
  static Result<std::shared_ptr<Store>> Open(const std::string& path, SkippedRowLog skipped = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later writes fail, reads of a loaded copy still answer.
  Status Close();
  // Copies what the log holds back into the database file (see Conn::CheckpointLog),
  // so that closing it later copies only what was written since. Writes wait meanwhile.
  Status CheckpointLog();

  // Writes rows and their properties in one transaction, then into the memory copy.
  Status UpsertBatch(const std::vector<Row>& rows);
  // UpsertBatch of one row.
  Status Upsert(const Row& row);
  // Removes the document at exactly path.
  Status Delete(std::string_view path);
  // Removes the document at folder (leading and trailing "/" ignored) and all under it;
  // the match is byte for byte, letter case included.
  Status DeletePrefix(std::string_view folder);
  // Removes every document whose path is not listed; an empty list removes all.
  Status KeepOnly(const std::vector<std::string>& paths);

  // A full re-index: Add for each batch of rows, then Finish with every path it was
  // given, which leave the tables and the memory copy as UpsertBatch of each batch and
  // then KeepOnly do. Its commits do not wait for the disk one by one: Finish, or the
  // end of a re-index cut short, brings them all there with one sync of the log. The
  // store must outlive it.
  class Reindex {
   public:
    explicit Reindex(Store& store) : store_(store) {}
    ~Reindex();
    Reindex(const Reindex&) = delete;
    Reindex& operator=(const Reindex&) = delete;

    // The rows are moved into the memory copy.
    Status Add(std::vector<Row> rows);
    // placed, when set, is called once the rows are final in the tables and the copy,
    // before the re-index brings its indexes and its commits to the disk.
    Status Finish(const std::vector<std::string>& paths, const std::function<void()>& placed = {});

   private:
    Store& store_;
    // A commit of this re-index may not be on the disk yet.
    bool unsynced_ = false;
    Store::bulkLoad bulk_;
  };

  // Loads the memory copy if it is not loaded yet.
  Status Warm();
  // One page of the documents of type_id (every type when empty).
  Result<ListPage> List(std::string_view type_id, const ListOpts& o);
  // The paths of the documents of type_id (every type when empty), in no fixed order.
  Result<std::vector<std::string>> Paths(std::string_view type_id);
  // The listing keys of the type with their counts, then its extra keys sorted; t may be null.
  Result<std::vector<Field>> Fields(std::string_view type_id, const Type* t);
  // Facet values and missing counts of keys; both maps empty before the first load.
  FacetCounts Facets(std::string_view type_id, const std::vector<std::string>& keys);
  // Facets counted only over the documents in paths (an empty set does not restrict).
  FacetCounts FacetsForPaths(std::string_view type_id, const std::vector<std::string>& keys,
                             const std::unordered_set<std::string>& paths);

 private:
  Store(std::shared_ptr<base::sqlite::Pool> db, SkippedRowLog skipped);

  // The writes behind UpsertBatch and KeepOnly; synced false lets the commit return
  // before it reaches the disk. Whether they changed the tables. bulk is a re-index's;
  // owned, when set, is rows itself, given up by the caller: its rows are moved into the
  // memory copy rather than copied.
  Result<bool> upsertBatch(const std::vector<Row>& rows, bool synced, bulkLoad* bulk = nullptr,
                           std::vector<Row>* owned = nullptr);
  Result<bool> keepOnly(const std::vector<std::string>& paths, bool synced, bulkLoad* bulk = nullptr);
  Status syncLog();
  // Makes the indexes a cut-short bulk re-index dropped.
  Status restoreIndexes(bulkLoad& bulk);

  Status ensureIndex();
  Status loadIndexLocked(std::vector<std::pair<std::string, Error>>& skipped);
  Result<std::vector<Field>> loadExtras(std::string_view type_id, const Type* t);
  std::vector<Field> coreFieldsLocked(std::string_view type_id, const Type* t) const;
  FacetCounts facetsLocked(std::string_view type_id, const std::vector<std::string>& keys,
                           const std::unordered_set<std::string>* paths) const;

  void noteUpsert(const std::vector<Row>& rows);
  void noteUpsertMoved(std::vector<Row>& rows);
  void noteDelete(std::string_view path);
  void noteDeletePrefix(std::string_view folder);
  void noteKeepOnly(const std::vector<std::string>& paths);

  const SkippedRowLog skipped_;
  // Held for every write from before BEGIN until the copy is updated, and for the first load.
  std::mutex wmu_;
  // Committed writes so far; wmu_.
  uint64_t writes_ = 0;
  // Null once closed.
  std::shared_ptr<base::sqlite::Pool> db_;
  // Guards idx_; the write side only for upkeep, the load and caching extra fields.
  mutable std::shared_mutex imu_;
  // Absent until first loaded; never unloaded afterwards.
  std::unique_ptr<memIndex> idx_;
};

}  // namespace zar::doctypes
