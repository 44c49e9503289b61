// Kept folder listings by read connection and data version.
#include "files/query/folder_memo.h"

namespace zar::files {

namespace {

// Listings kept per connection; past it the connection starts afresh, which keeps the
// memory a small multiple of one listing page.
constexpr size_t kKeptPerConn = 32;

}  // namespace

Result<int64_t> FolderMemo::Version(base::sqlite::Conn& conn) {
  auto st = ZAR_TRY(conn.Prepare("PRAGMA data_version"));
  if (!ZAR_TRY(st.Step())) return Fail(Errorf("data version: no row"));
  return st.Int64(0);
}

std::optional<Listing> FolderMemo::Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(conn.Handle());
  if (it == kept_.end() || it->second.version != version) return std::nullopt;
  auto hit = it->second.listings.find(key);
  if (hit == it->second.listings.end()) return std::nullopt;
  return hit->second;
}

void FolderMemo::Keep(const base::sqlite::Conn& conn, int64_t version, std::string key, const Listing& listing) {
  std::lock_guard lock(mu_);
  Kept& k = kept_[conn.Handle()];
  if (k.version != version || k.listings.size() >= kKeptPerConn) {
    k.listings.clear();
    k.version = version;
  }
  k.listings.insert_or_assign(std::move(key), listing);
}

}  // namespace zar::files
