// The hub's store: the one object that owns a data directory, its database hub.sqlite
// (schema, migrations, settings in hub_config, the audit log) and the blob folder. The
// hub server opens one for its whole life and shares it between all requests; offline
// commands open their own on a stopped hub. Safe to share between threads: every
// operation goes through the database, whose readers proceed beside the one writer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hub/records.h"
#include "hub/sign.h"

namespace zar::base::sqlite {
class Pool;
}

namespace zar::hub {

// The database found no row where one was required (a room that does not exist).
inline const Sentinel ErrNoRows{"sql: no rows in result set"};

// One row of the audit log as listed and printed.
struct AuditEvent {
  int64_t ID = 0;
  std::string Type;
  int64_t CreatedAt = 0;
  std::map<std::string, std::string> Details;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &AuditEvent::ID), json::Field("type", &AuditEvent::Type),
                        json::Field("createdAt", &AuditEvent::CreatedAt),
                        json::Field("details", &AuditEvent::Details, json::OmitEmpty));
  }
};

// Makes sure the directory exists, holds blobs/ and can be written.
Status PrepareDataDir(std::string_view data_dir);

class Store;
// PrepareDataDir, then openStoreDB on the trimmed directory. The caller closes the store.
Result<std::shared_ptr<Store>> OpenStore(std::string_view data_dir);
// Opens hub.sqlite in dir and migrates it; a database that fails to migrate is closed.
Result<std::shared_ptr<Store>> openStoreDB(std::string_view dir);

class Store {
 public:
  // Unix seconds now; the system clock unless replaced.
  using Clock = std::function<int64_t()>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; closing twice is no error.
  Status Close();
  // The data directory, trimmed.
  const std::string& DataDir() const { return data_; }
  // Replaces the clock of the request time window and of the stored times. Set it
  // before the store is shared.
  void SetClock(Clock now) { now_ = std::move(now); }

  // Settings. A missing or malformed value gives the default.
  int64_t getConfigInt(std::string_view key, int64_t def);
  Status setConfigInt(std::string_view key, int64_t n);
  int64_t QuotaBytes();          // 0: no quota
  int64_t RetentionDays();       // default 30
  int64_t RetentionRevisions();  // default 1000
  Status SetQuotaBytes(int64_t n);

  // Appends one audit event; details with a blank key are dropped.
  Status RecordAudit(std::string_view event_type, const std::map<std::string, std::string>& details);
  // The newest limit events (100 for limit <= 0), newest first.
  Result<std::vector<AuditEvent>> ListAuditEvents(int limit);

  // Every room, closed ones included.
  Result<int64_t> RoomCount(const base::Context& ctx);
  // Where the blob of hash lives: blobs/<first two>/<hash>, or directly in blobs/ for a
  // normalised hash shorter than three characters.
  std::string blobPath(std::string_view hash) const;
  // Nothing for an open room, ErrRoomClosed for a closed one, ErrNoRows for none.
  Status requireRoomOpen(const base::Context& ctx, std::string_view room_id);

  // Request authentication (sign.cpp).
  // The hub's audience, made once per data directory.
  Result<std::string> HubAudience();
  // Checks a received signed request; the copy it returns carries the verified
  // Credentials and the body in memory. Every refusal comes before the nonce is stored.
  Result<Request> VerifyRequest(Request req);
  // The role of exactly this device of the person in the room; any failure is ErrNotMember.
  Result<Role> memberRole(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                          std::string_view device_key);
  Status AuthorizeRead(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                       std::string_view device_key);
  Status AuthorizeWrite(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                        std::string_view device_key);
  Status AuthorizeOwner(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                        std::string_view device_key);

 private:
  friend Result<std::shared_ptr<Store>> openStoreDB(std::string_view dir);
  Store(std::string data, std::shared_ptr<base::sqlite::Pool> db);

  int64_t now() const { return now_(); }
  // migrate.cpp, in the order migrate runs them.
  Status migrate();
  Status migrateMemberRoles();
  Status migrateRoomClosedAt();
  Status migrateRequestAuth();
  Status migrateRoomBlobs();

  // Serialises blob writes, so uploads never interleave their final steps.
  std::mutex blob_mu_;
  std::string data_;
  // Shared by all callers; once closed it refuses new leases, so it stays set.
  std::shared_ptr<base::sqlite::Pool> db_;
  Clock now_;
};

}  // namespace zar::hub
