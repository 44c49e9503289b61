// Package-private: where the client finds the test dial seam. Only the test library
// writes the slot; the program leaves it empty.
#pragma once

#include <memory>

#include "net/dial.h"

namespace zar::net::internal {

// Read with std::atomic_load, written with std::atomic_store.
std::shared_ptr<const TestDialSeam>& testDialSeamSlot();

}  // namespace zar::net::internal
