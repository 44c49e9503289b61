// One research catalogue's own SQLite database: its sources, their extraction attempts
// with staged pages, items, passages and search documents, and its runs, queue and
// change-feed checkpoints. Every write runs under wmu in one immediate transaction;
// reads use the pool directly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "catalog/staging.h"

namespace zar::catalog {

inline constexpr const char* kSchemaVersion = "3";

// The database file of a catalogue: <root>/.zevarizov/catalogs/<id>/index.sqlite.
Result<std::string> Path(std::string_view root, std::string_view catalog_id);

class Store {
 public:
  static Result<std::shared_ptr<Store>> Open(std::string_view root, std::string_view catalog_id);
  ~Store();

  Status Close();

  Status RemoveSource(std::string_view volume, std::string_view path);
  Status RemoveVolume(std::string_view volume);
  Status RenameVolume(std::string_view old_id, std::string_view new_id);

  Result<Attempt> BeginAttempt(const Identity& id, const Provider& provider);
  Result<Attempt> StagePage(std::string_view attempt_id, std::string_view input_token, const Provider& provider,
                            const Page& page);

  const std::string& path() const { return path_; }
  const std::string& catalogID() const { return catalog_id_; }
  // The connection pool, for reads.
  base::sqlite::Pool& db() { return *db_; }

 private:
  Store() = default;
  // The write discipline: wmu, an immediate transaction, commit; rolled back on any error.
  Status write(const std::function<Status(base::sqlite::Conn&)>& work);

  std::shared_ptr<base::sqlite::Pool> db_;
  std::string path_;
  std::string catalog_id_;
  std::mutex wmu_;
};

// Inside an open write transaction: withdraws an attempt's search documents from
// search_document and item_fts.
Status deleteAttemptSearchDocs(base::sqlite::Conn& tx, std::string_view attempt_id);
// Inside the staging transaction: makes the attempt the active one of its source.
Status activateAttempt(base::sqlite::Conn& tx, std::string_view attempt_id, std::string_view warning_summary);

}  // namespace zar::catalog
