// The sync run: keeps every bound folder of a project in step with its hub room for as
// long as its context lives. The run rereads the bindings now and every 2 s and keeps
// one task per usable row (a hub and a room, not closed); a task reconciles the folder
// with its baseline and the room, then watches the folder, listens for the room's
// revisions (polling when the socket cannot be had) and runs a 2-second loop that
// notices a closed room or a new role, pulls and flushes the queue. Loop errors show
// in the live status and are retried; only the start fails the run.
//
// The SyncManager methods of the run are declared in pull.h. Every wait of the run
// watches its context, so a stop ends the run within about a second; the run joins its
// task threads before it returns.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "multiplayer/engine.h"
#include "multiplayer/pull.h"

namespace zar::multiplayer {

// How often the run rereads the bindings, and the 2-second loop ticks.
inline constexpr std::chrono::milliseconds kSyncRescanEvery{2000};
// How often a hub that offers only HTTP polling is polled.
inline constexpr std::chrono::milliseconds kPollEvery{5000};
// The listener's first wait after a failed dial or socket run, and its ceiling.
inline constexpr std::chrono::milliseconds kListenFirstWait{1000};
inline constexpr std::chrono::milliseconds kListenMaxWait{5000};
// How often a paused listener and a connection's pause watcher look at the row.
inline constexpr std::chrono::milliseconds kPauseCheckEvery{1000};

// Checks the bindings of the configuration (loaded afresh into engine), then runs the
// sync until ctx ends; what pulls write goes through inbound (it becomes the engine's
// inbound writer; null: the folder is written alone). A configuration that cannot be
// read or a binding whose hub address is refused fails it before anything starts.
zar::Status StartSyncWithApplied(const base::Context& ctx, Engine& engine, std::shared_ptr<InboundWriter> inbound);
// The same, with an engine that may be absent: "multiplayer: engine is nil".
zar::Status StartSyncWithApplied(const base::Context& ctx, Engine* engine, std::shared_ptr<InboundWriter> inbound);

// True when a binding row is one the run keeps a task for.
bool usableBindingRow(const config::MultiplayerBinding& row);

}  // namespace zar::multiplayer
