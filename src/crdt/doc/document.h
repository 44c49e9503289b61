// A document: a causal log of changes, the root map they build (each key a register
// of whole JSON values or a text object) and the texts. It knows nothing of notes,
// frames or sessions. A Document is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "crdt/doc/opid.h"
#include "crdt/doc/text.h"

namespace zar::crdt::doc {

// No change encodes to more than this; longer edits become several changes.
inline constexpr size_t kMaxChangeBytes = 32768;
// No sync message is longer than this (its Base64 fits 65,536 characters).
inline constexpr size_t kMaxSyncBytes = 49152;
// The saved form: the magic, the log's length and the deflated log. The first form
// keeps each change whole beside its hash; the second keeps the log in columns.
inline constexpr std::string_view kSavedMagicV1 = "ZYRDOC01";
inline constexpr std::string_view kSavedMagic = "ZYRDOC02";

// What one peer has told us, and what we have told it, about one document.
struct SyncState {
  std::optional<std::vector<std::string>> their_heads;
  std::vector<std::string> their_need;
  std::unordered_set<std::string> sent;
  std::optional<std::vector<std::string>> last_sent_heads;
  std::vector<std::string> last_sent_need;
};

class Document {
 public:
  // actor: 16 bytes.
  explicit Document(std::string actor);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // A fork sharing this document's history, whose changes carry actor.
  Document Clone(std::string actor) const;
  void SetActor(std::string actor);

  // Brings the root map to the object json; the keys named in text_keys hold text
  // edited towards the new strings. Deterministic: the change's actor comes from the
  // heads and the bytes, so the same import at the same heads gives the same change.
  Status ImportJson(std::string_view json, const std::vector<std::string>& text_keys);
  Status Put(std::string_view key, std::string_view raw_json);
  // Positions and counts in UTF-16 code units.
  Status SpliceText(std::string_view key, size_t index, size_t del, std::string_view insert);
  Status Merge(const Document& other);

  std::string ExportJson() const;
  // Hex change hashes, sorted.
  std::vector<std::string> Heads() const;
  size_t ChangeCount() const { return changes_.size(); }

  std::string Save() const;
  // The changes of a saved form (either form) merged into this document; "bad
  // document" when it cannot be read, a change fails its hash, or the log rebuilt from
  // columns does not end at the heads it was saved with.
  Status LoadSaved(std::string_view saved);

  // The next message for the peer, or nothing when there is nothing to tell it.
  std::optional<std::string> GenerateSync(SyncState& state) const;
  Status ReceiveSync(SyncState& state, std::string_view message);

  struct Op;
  struct Tx;

 private:
  struct Change {
    std::string bytes;
    std::string hash;  // 32 raw bytes
    std::vector<std::string> deps;
    uint32_t actor = 0;
    uint64_t seq = 0;
  };
  struct Entry {
    OpId id;
    bool text = false;
    std::string raw;
  };

  uint32_t intern(std::string_view actor);
  const Entry* winner(const std::string& key) const;
  // Applies a change's bytes; false with no error when a dependency is not held yet.
  Result<bool> applyChange(std::string_view bytes);
  Result<bool> applyChange(std::string_view bytes, std::string hash);
  void applyOp(const Op& op, OpId id);
  Status checkOp(const Op& op) const;
  void storeChange(Change c);
  void applyPending();
  std::vector<size_t> closure(const std::vector<std::string>& heads) const;
  std::vector<std::string> missing() const;

  Tx begin(uint32_t actor);
  void addOp(Tx& tx, Op op);
  void addInsert(Tx& tx, OpId obj, OpId ref, uint32_t cp, OpId& last);
  void flush(Tx& tx);
  std::vector<OpId> preds(const std::string& key) const;
  void editText(Tx& tx, OpId obj, const std::vector<uint32_t>& target);

  ActorOrder order_;
  std::unordered_map<std::string, uint32_t> actor_index_;
  uint32_t self_ = 0;
  uint64_t max_op_ = 0;
  std::unordered_map<uint32_t, uint64_t> max_seq_;
  std::vector<Change> changes_;
  std::unordered_map<std::string, size_t> by_hash_;
  std::set<std::string> heads_;
  std::vector<std::string> pending_;
  std::map<std::string, std::vector<Entry>> root_;
  std::unordered_map<uint64_t, std::unique_ptr<Text>> texts_;
};

// A 16-byte actor from 32 hexadecimal digits.
Result<std::string> ParseActor(std::string_view hex);

}  // namespace zar::crdt::doc
