// The hub's store: the one object that owns a data directory, its database hub.sqlite
// (schema, migrations, settings in hub_config, the audit log) and the blob folder. The
// hub server opens one for its whole life and shares it between all requests; offline
// commands open their own on a stopped hub. Safe to share between threads: every
// operation goes through the database, whose readers proceed beside the one writer.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hub/blobs.h"
#include "hub/fair_lock.h"
#include "hub/group_commit.h"
#include "hub/manifest_cache.h"
#include "hub/records.h"
#include "hub/sign.h"

namespace zar::base::sqlite {
class Conn;
class Pool;
}  // namespace zar::base::sqlite

namespace zar::hub {

struct WriteLease;
class ManifestEditor;

// A set of bare blob hashes for one collection: those in the form blob files are named
// by (64 lowercase hex digits) kept as 32-byte keys, any other text as it is. Add and
// Merge, then Seal once; Contains only after. Not for sharing between threads.
class ReferencedBlobs {
 public:
  void Add(std::string_view hash);
  // Room for n keys, so that adding them grows nothing.
  void Reserve(size_t n) { keys_.reserve(n); }
  void Merge(ReferencedBlobs&& other);
  void Seal();
  bool Contains(std::string_view hash) const;
  size_t KeyCount() const { return keys_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Key = std::array<uint64_t, 4>;
  static bool keyOf(std::string_view hash, Key& key);
  std::vector<Key> keys_;  // sorted and without repeats once sealed
  std::unordered_set<std::string, TextHash, std::equal_to<>> others_;
};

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

// A protected snapshot: the blobs a room referenced at one moment, which garbage
// collection keeps until the snapshot is removed.
struct ProtectedSnapshot {
  std::string ID;
  std::string Room;
  std::string Name;
  int64_t Revision = 0;
  int64_t CreatedAt = 0;
  int64_t BlobCount = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ProtectedSnapshot::ID), json::Field("room", &ProtectedSnapshot::Room),
                        json::Field("name", &ProtectedSnapshot::Name, json::OmitEmpty),
                        json::Field("revision", &ProtectedSnapshot::Revision),
                        json::Field("createdAt", &ProtectedSnapshot::CreatedAt),
                        json::Field("blobCount", &ProtectedSnapshot::BlobCount));
  }
};

// An accepted invitation: the room it admits to and the role the caller now holds there.
struct AcceptedInvite {
  hub::Room Room;
  hub::Role Role;
};

// Makes sure the directory exists, holds blobs/ and can be written.
Status PrepareDataDir(std::string_view data_dir);

class Store;
// PrepareDataDir, then openStoreDB on the trimmed directory. The caller closes the store.
Result<std::shared_ptr<Store>> OpenStore(std::string_view data_dir);
// Opens hub.sqlite in dir and migrates it; a database that fails to migrate is closed.
Result<std::shared_ptr<Store>> openStoreDB(std::string_view dir);

// The room's manifest at revision to, from its stored copy of revision from (entries)
// and the room's revisions in (from, to] as read on conn.
Result<std::vector<ManifestEntry>> replayManifestTx(base::sqlite::Conn& conn, std::string_view room_id,
                                                    std::shared_ptr<const std::vector<ManifestEntry>> entries,
                                                    int64_t from, int64_t to);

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
  // Replaces the flush of the write-ahead log that request nonces and blob rows wait
  // for. Set it before the store is shared.
  void SetLogFlushForTest(std::function<Status()> flush) { flush_log_for_test_ = std::move(flush); }

  // Settings. A missing or malformed value gives the default.
  int64_t getConfigInt(std::string_view key, int64_t def);
  Status setConfigInt(std::string_view key, int64_t n);
  int64_t QuotaBytes();          // 0: no quota
  int64_t RetentionDays();       // default 30
  int64_t RetentionRevisions();  // default 1000
  Status SetQuotaBytes(int64_t n);
  // The person keys the operator lets create rooms (hub_config room_creators: keys
  // separated by commas or white space); empty when the setting is absent or blank,
  // and then anyone may.
  Result<std::vector<std::string>> RoomCreators();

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
  // A write of the store's committed to the database but maybe not yet on the disk.
  class PendingCommit {
   public:
    PendingCommit() = default;
    PendingCommit(PendingCommit&&) = default;
    PendingCommit& operator=(PendingCommit&&) = delete;
    // Waits as Wait does: the write stays in a batch until its flush is over.
    ~PendingCommit();
    // Returns once the write is on the disk: nothing, or why its flush failed. Nothing
    // to wait for the second time, or for a commit never handed out.
    Status Wait();

   private:
    friend class Store;
    struct State;
    std::shared_ptr<State> state_;
  };

  // Checks a received signed request; the copy it returns carries the verified
  // Credentials and the body in memory. Every refusal comes before the nonce is stored.
  // Returns once the nonce is on the disk.
  Result<Request> VerifyRequest(Request req);
  // The same, returning as soon as the nonce is committed, which already refuses its
  // replays; nonce is its way to the disk, which the request's answer must wait for.
  Result<Request> VerifyRequest(Request req, PendingCommit& nonce);
  // The role of exactly this device of the person in the room; any failure is ErrNotMember.
  Result<Role> memberRole(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                          std::string_view device_key);
  Status AuthorizeRead(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                       std::string_view device_key);
  Status AuthorizeWrite(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                        std::string_view device_key);
  Status AuthorizeOwner(const base::Context& ctx, std::string_view room_id, std::string_view person_key,
                        std::string_view device_key);

  // Rooms, members and invitations (rooms.cpp). person and device are the caller's
  // verified keys; the owner-only operations check the caller themselves.
  // A new open room; the first member given, if any, becomes its owner.
  Result<Room> CreateRoom(const base::Context& ctx, std::string_view name, const std::vector<Member>& owner);
  // The room and its current manifest revision; "hub: room %q not found".
  Result<RoomInfo> GetRoom(const base::Context& ctx, std::string_view room_id);
  // Closes the room for good and revokes its open invitations; ErrRoomClosed the second time.
  Status CloseRoom(const base::Context& ctx, std::string_view room_id, std::string_view person,
                   std::string_view device);
  // Admits a further device of a person already admitted, with the person's role.
  Status JoinVerified(const base::Context& ctx, std::string_view room_id, std::string_view person,
                      std::string_view device);
  // An invitation granting role ("" = editor) for ttl_seconds (<= 0: seven days).
  Result<Invitation> CreateInvite(const base::Context& ctx, std::string_view room_id, std::string_view person,
                                  std::string_view device, std::string_view role, int64_t ttl_seconds);
  // The room's invitations neither revoked nor expired, oldest first.
  Result<std::vector<Invitation>> ListInvites(const base::Context& ctx, std::string_view room_id,
                                              std::string_view person, std::string_view device);
  // Admits the caller's device with the invitation's role, or the role the person holds.
  Result<AcceptedInvite> AcceptInvite(const base::Context& ctx, std::string_view token, std::string_view person,
                                      std::string_view device);
  // Revokes an invitation of a room the caller owns; revoking again changes nothing.
  Status RevokeInvite(const base::Context& ctx, std::string_view token, std::string_view person,
                      std::string_view device);
  // Removes one device of the target (target_device given) or the whole person, for good.
  Status RevokeMember(const base::Context& ctx, std::string_view room_id, std::string_view person,
                      std::string_view device, std::string_view target_person, std::string_view target_device);
  // Gives every device of the target person "editor" or "reader".
  Status SetMemberRole(const base::Context& ctx, std::string_view room_id, std::string_view person,
                       std::string_view device, std::string_view target_person, std::string_view role);
  // Every member row, by joined time, person key, device key.
  Result<std::vector<RoomMember>> ListMembers(const base::Context& ctx, std::string_view room_id);

  // Changesets, revisions and the manifest (changesets.cpp).
  // Accepts the changeset as the room's next revision, rebasing it when its base is
  // stale; the same id again answers the revision it already has.
  Result<SubmitChangesetResponse> SubmitChangeset(const base::Context& ctx, const Changeset& cs);
  // The current manifest; "hub: room %q not found".
  Result<Manifest> GetManifest(const base::Context& ctx, std::string_view room_id);
  // The revisions numbered above after, ascending.
  Result<std::vector<Revision>> ListRevisions(const base::Context& ctx, std::string_view room_id, int64_t after);
  // The manifest entries the room had at revision (none at 0 or less).
  Result<std::vector<ManifestEntry>> manifestEntriesAtRevision(const base::Context& ctx, std::string_view room_id,
                                                               int64_t revision);
  // The same, shared with the cache of rebuilt manifests rather than copied.
  Result<ManifestCache::Entries> sharedManifestAt(const base::Context& ctx, std::string_view room_id, int64_t revision);

  // Blobs (blobs.cpp). hash is either wire form.
  // Something exists at the blob's path.
  bool HasBlob(std::string_view hash) const;
  // The room has received the whole blob and its file is there.
  bool HasRoomBlob(const base::Context& ctx, std::string_view room_id, std::string_view hash);
  // The upload status of the blob in the room.
  Result<BlobStatus> RoomBlobStatus(const base::Context& ctx, std::string_view room_id, std::string_view hash);
  // The status of the blob file itself.
  Result<BlobStatus> BlobUploadStatus(std::string_view hash) const;
  // One upload request: the whole blob (content_range "") or one chunk of it.
  Status PutRoomBlob(const base::Context& ctx, std::string_view room_id, std::string_view hash, const BodyReader& body,
                     std::string_view content_range);
  // Fails with "upload the referenced file to this room first" for the first operation
  // naming a blob the room does not have.
  Status CheckRoomReferences(const base::Context& ctx, std::string_view room_id, const std::vector<Operation>& ops);
  // ErrQuotaExceeded when a new blob of size would take the finished blobs past the quota.
  Status checkQuotaForNewBlob(int64_t size);
  // The file part of PutRoomBlob: true once the blob file is complete and the room's row
  // is all that is missing.
  Result<bool> storeRoomBlobFile(const base::Context& ctx, std::string_view room_id, const std::string& hash,
                                 const BodyReader& body, std::string_view content_range);
  // Where the room's upload of the blob collects.
  std::string roomPartial(std::string_view room_id, std::string_view hash) const;
  // The bytes of all finished blob files.
  Result<int64_t> BlobBytesOnDisk() const;

  // Offline maintenance (maintenance.cpp). Hashes are bare.
  // The room's current manifest and its last RetentionRevisions() revisions.
  Result<std::set<std::string>> collectRoomReferencedBlobs(const base::Context& ctx, std::string_view room_id);
  // Every room's, and every protected snapshot's.
  Result<ReferencedBlobs> collectAllReferencedBlobs(const base::Context& ctx);
  // The hashes the snapshots name; a malformed list is an error.
  Result<std::set<std::string>> protectedSnapshotBlobs(const base::Context& ctx);
  // The room's last RetentionRevisions() revisions, ascending.
  Result<std::vector<Revision>> retainedRevisions(const base::Context& ctx, std::string_view room_id);
  // Counts, and unless dry_run deletes, the blob files nothing references that are
  // older than RetentionDays(); partial uploads are never touched.
  struct GCResult {
    int64_t DeletedBlobs = 0;
    int64_t DeletedBytes = 0;
  };
  Result<GCResult> runGC(const base::Context& ctx, bool dry_run, std::ostream& out);
  Result<ProtectedSnapshot> createSnapshot(const base::Context& ctx, std::string_view room_id, std::string_view name);
  // All snapshots, or the room's when room_id is not blank; newest first.
  Result<std::vector<ProtectedSnapshot>> listSnapshots(const base::Context& ctx, std::string_view room_id);
  Status removeSnapshot(const base::Context& ctx, std::string_view id);
  // A consistent copy of hub.sqlite with every committed change, at dest.
  Status backupDatabase(const std::string& dest);

 private:
  friend Result<std::shared_ptr<Store>> openStoreDB(std::string_view dir);
  Store(std::string data, std::shared_ptr<base::sqlite::Pool> db);

  int64_t now() const { return now_(); }
  // The write connection, once every writer that asked before has had its turn
  // (write_lease.h).
  Result<WriteLease> writeLease();
  // migrate.cpp, in the order migrate runs them.
  Status migrate();
  Status migrateMemberRoles();
  Status migrateRoomClosedAt();
  Status migrateRequestAuth();
  Status migrateManifestCopies();
  Status migrateRoomBlobs();

  // The admission step of joining and accepting, inside the caller's transaction on conn.
  Result<Role> admitTx(const base::Context& ctx, base::sqlite::Conn& conn, std::string_view room_id,
                       std::string_view default_role, std::string_view person, std::string_view device);
  // The room's last revision and its manifest, inside the transaction on conn: the cached
  // manifest of that revision, or the stored copy with the revisions after it applied.
  // stored is the revision the stored copy is of.
  struct CurrentManifest {
    int64_t revision = 0;
    int64_t stored = 0;
    ManifestCache::Entries entries;
  };
  Result<CurrentManifest> currentManifestTx(const base::Context& ctx, base::sqlite::Conn& conn,
                                            std::string_view room_id);
  // The revisions in (after, upto], ascending; upto < 0 for no upper bound.
  Result<std::vector<Revision>> listRevisionsBetween(const base::Context& ctx, std::string_view room_id, int64_t after,
                                                     int64_t upto);

  // One changeset waiting for its turn to be written (changesets.cpp), and one small
  // write of any other kind (store.cpp). Both are written in groups: see group_commit.h.
  struct PendingChangeset;
  struct PendingWrite;
  struct RoomBatch;
  struct ChangesetWrite;
  void writeChangesets(std::span<PendingChangeset*> batch);
  Result<ChangesetWrite> writeChangesetTx(base::sqlite::Conn& conn, std::map<std::string, RoomBatch>& rooms,
                                          const PendingChangeset& p);
  // Runs write inside a transaction shared with the other small writes that came
  // meanwhile, each in its own savepoint, and returns once that transaction is on the
  // disk.
  Status writeGrouped(const std::function<Status(base::sqlite::Conn&)>& write);
  // The same, returning once the transaction committed: with write's own result, and
  // the commit that waits for the flush in commit.
  Status writeGroupedUnflushed(const std::function<Status(base::sqlite::Conn&)>& write, PendingCommit& commit);
  void writeGroupedBatch(std::span<PendingWrite*> batch);
  // Flushes the log a batch committed into; a failure fails each write it committed.
  void flushGroupedBatch(std::span<PendingWrite*> batch);
  // Brings the write-ahead log onto the disk, with its name in the data directory the
  // first time this log is flushed.
  Status flushLog();
  // The insert of RecordAudit, inside the caller's transaction on conn.
  Status insertAuditTx(base::sqlite::Conn& conn, std::string_view event_type,
                       const std::map<std::string, std::string>& details);

  GroupCommit<PendingChangeset> changeset_commits_{64};
  // The log whose name is known to be on the disk; only the flusher touches it.
  ino_t synced_log_inode_ = 0;
  std::function<Status()> flush_log_for_test_;
  // Serialises the final steps of blob writes (existence, quota, rename), which must
  // never interleave. Fair, so an upload waits only for those that came before it.
  FairLock blob_mu_;
  // One upload at a time into each room's partial file of a blob, so the file stays a
  // prefix of what arrived; uploads of other partials receive and check their bodies
  // beside it. Striped by the partial's path.
  std::array<std::mutex, 64> partial_mu_;
  // Blob folders whose own name this store has flushed into blobs/: a folder made by
  // an upload that failed, or by an earlier process, is flushed once more before a blob
  // in it is recorded.
  std::mutex durable_folders_mu_;
  std::unordered_set<std::string> durable_folders_;
  // The order in which writers get the database's one write connection.
  FairLock write_turn_;
  // Manifests rebuilt for earlier revisions, so a stale submission need not replay the
  // whole history each time.
  ManifestCache manifests_;
  // Each room's manifest as this store's last commit into it left it, by its revision,
  // for the next batch to go on editing; only the writer, holding the write lease,
  // touches it.
  struct LiveManifest {
    int64_t revision = 0;
    std::unique_ptr<ManifestEditor> editor;
  };
  std::map<std::string, LiveManifest, std::less<>> live_manifests_;
  std::string data_;
  // Shared by all callers; once closed it refuses new leases, so it stays set.
  std::shared_ptr<base::sqlite::Pool> db_;
  Clock now_;
  // Last, so that its flushing thread ends before anything it uses goes.
  PipelinedCommit<PendingWrite> small_commits_{
      256, [this](std::span<PendingWrite*> batch) { writeGroupedBatch(batch); },
      [this](std::span<PendingWrite*> batch) { flushGroupedBatch(batch); }};
};

}  // namespace zar::hub
