// The store's write connection, taken in turn: the lease of the pool's one writer
// together with the store's turn at it, so writers are served in the order they came.
// Only the store's sources include this; they use it as they would a pool lease.
#pragma once

#include <mutex>

#include "base/sqlite.h"
#include "hub/fair_lock.h"
#include "hub/store.h"

namespace zar::hub {

struct WriteLease {
  base::sqlite::Conn& operator*() const { return *lease; }
  base::sqlite::Conn* operator->() const { return lease.operator->(); }

  // Declared first so it is released last, after the writer went back to the pool.
  std::unique_lock<FairLock> turn;
  base::sqlite::Pool::Lease lease;
};

}  // namespace zar::hub
