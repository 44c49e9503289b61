// Kept answers by read connection and data version.
#include "files/index/readmemo.h"

namespace zar::files {

namespace {

// Answers kept per connection; past it the connection starts afresh, which keeps the
// memory a small multiple of one answer.
constexpr size_t kKeptPerConn = 32;

}  // namespace

Result<int64_t> ReadMemo::Version(base::sqlite::Conn& conn) {
  // Taken before the version is read: a commit landing between the two changes the
  // header again, so the next look reads the version afresh.
  auto mark = conn.ReadCommitMark();
  if (mark) {
    std::shared_lock lock(mu_);
    if (auto it = kept_.find(conn.Handle()); it != kept_.end() && it->second.mark == mark) {
      return it->second.marked_version;
    }
  }
  int64_t version = 0;
  {
    auto st = ZAR_TRY(conn.Prepare("PRAGMA data_version"));
    if (!ZAR_TRY(st.Step())) return Fail(Errorf("data version: no row"));
    version = st.Int64(0);
  }
  std::lock_guard lock(mu_);
  Kept& k = kept_[conn.Handle()];
  k.mark = mark;
  k.marked_version = version;
  return version;
}

std::shared_ptr<const void> ReadMemo::Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = kept_.find(conn.Handle());
  if (it == kept_.end() || it->second.version != version) return nullptr;
  auto hit = it->second.answers.find(key);
  return hit == it->second.answers.end() ? nullptr : hit->second;
}

void ReadMemo::Keep(const base::sqlite::Conn& conn, int64_t version, std::string key,
                    std::shared_ptr<const void> answer) {
  std::lock_guard lock(mu_);
  Kept& k = kept_[conn.Handle()];
  if (k.version != version || k.answers.size() >= kKeptPerConn) {
    k.answers.clear();
    k.version = version;
  }
  k.answers.insert_or_assign(std::move(key), std::move(answer));
}

}  // namespace zar::files
