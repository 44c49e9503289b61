// The progress of tagged binary uploads: one store per serve run, in memory only, keyed
// by the operation id the client chose and readable only by the caller that started
// the upload. At most 128 entries live at once; an entry expires 300 s after its last
// change and is dropped by the next upload that starts. Thread-safe: mu_ is a leaf
// lock held for one map step at a time, never with the engine's main lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/binary/binary_transactions.h"
#include "base/json.h"
#include "net/http.h"

namespace zar::server::api::project {

inline constexpr size_t kBinaryProgressEntries = 128;
inline constexpr std::chrono::seconds kBinaryProgressTTL{300};

// The answer of the progress route.
struct binaryProgressStatus {
  std::string ID;
  std::string Phase;
  int64_t Received = 0;
  int64_t Total = 0;  // -1 while the size is unknown; left out when 0
  std::string Error;  // a public message; left out when empty

  static constexpr auto JsonFields() {
    using json::Field;
    using S = binaryProgressStatus;
    return json::Fields(Field("id", &S::ID), Field("phase", &S::Phase), Field("received", &S::Received),
                        Field("total", &S::Total, json::OmitEmpty), Field("error", &S::Error, json::OmitEmpty));
  }
};

// The caller's owner key: the identity's name, a NUL byte and its fingerprint; "local"
// for a request that passed no guard.
std::string binaryProgressOwner(const net::Request& r);

class binaryProgressStore {
 public:
  using Clock = std::chrono::steady_clock;

  // What an upload reports through; both do nothing for an untagged upload.
  struct Tracker {
    // The engine's progress callback; empty for an untagged upload.
    app::BinaryProgressFunc update;
    // Ends the entry: "complete" for an empty message, else "error" with it.
    std::function<void(std::string_view public_error)> finish = [](std::string_view) {};
  };

  // now gives the current time; the default is the steady clock (tests pass their own).
  explicit binaryProgressStore(std::function<Clock::time_point()> now = {});

  // Starts the entry of r's "X-Zar-Binary-Operation" with the declared size (-1
  // unknown): status 0 on success (also when r names no operation), 400 for an id
  // that is not 32 lower-case hex digits, 409 for an id still live, 429 when the
  // store is full. Expired entries are dropped first.
  std::pair<Tracker, int> begin(const net::Request& r, int64_t declared);
  // The live entry of id when owner started it.
  std::optional<binaryProgressStatus> lookup(std::string_view id, std::string_view owner);

 private:
  struct entry {
    std::string owner;
    binaryProgressStatus status;
    Clock::time_point expires;
  };
  void update(const std::string& id, const app::BinaryProgress& p);
  void finish(const std::string& id, std::string_view public_error);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;                                       // guards entries_ for one step
  std::map<std::string, entry, std::less<>> entries_;  // by operation id
};

}  // namespace zar::server::api::project
