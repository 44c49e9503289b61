// WASI preview 1 for one instance: the functions of wasi_snapshot_preview1 over the
// streams, mounts, clocks and random source of an InstanceConfig. Internal to
// src/wasm. A Wasi is used only by the thread that runs its instance.
#pragma once

#include <memory>
#include <optional>

#include "wasm/runtime.h"

namespace zar::wasm {

inline constexpr const char* kWasiModule = "wasi_snapshot_preview1";

class Wasi;

// The per-instance WASI state for config; takes over its streams and mounts.
std::shared_ptr<Wasi> NewWasi(const InstanceConfig& config);

// The host function for one WASI import. Functions this layer does not provide
// answer ENOSYS when their signature returns an error number; otherwise nothing.
std::optional<HostFunction> WasiFunction(const std::shared_ptr<Wasi>& wasi, const ImportEntry& import);

}  // namespace zar::wasm
