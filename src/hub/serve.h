// The hub process around the HTTP API: Serve runs it in the foreground over one data
// directory and keeps two runtime files there, hub.pid while it serves and
// hub.meta.json describing its last start. The other functions read those files from
// another process: Running and RequireStopped (which maintenance uses to refuse work
// beside a live hub), Status (state and usage without asking the hub) and Stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/server.h"

namespace zar::hub {

inline constexpr std::string_view DefaultListen = "127.0.0.1:7420";

// The HTTP limits Serve applies; tests shorten them through serveForTest.
struct ServeLimits {
  std::chrono::milliseconds ReadTimeout{30000};
  std::chrono::milliseconds WriteTimeout{300000};
  std::chrono::milliseconds IdleTimeout{120000};
  std::chrono::milliseconds ShutdownGrace{10000};
};

// Runs the hub until SIGINT or SIGTERM (no error then) or a server failure. Progress
// lines go to out (standard error when null). An empty listen means DefaultListen.
zar::Status Serve(std::string_view data_dir, std::string_view listen, std::ostream* out);
// Serve with other limits, stopped when stop ends instead of by a signal (no signal
// watcher is started, so it may run on any thread). For tests.
zar::Status serveForTest(std::string_view data_dir, std::string_view listen, std::ostream* out, const ServeLimits& limits,
                 const base::Context& stop);

zar::Status WritePID(std::string_view data_dir, int64_t pid);
Result<int64_t> ReadPID(std::string_view data_dir);
void RemovePID(std::string_view data_dir);

struct HubMeta {
  std::string Listen;
  std::string StartedAt;
  std::string Protocol;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("listen", &HubMeta::Listen), json::Field("startedAt", &HubMeta::StartedAt),
                        json::Field("protocol", &HubMeta::Protocol));
  }
};
zar::Status WriteMeta(std::string_view data_dir, std::string_view listen, std::string_view started_at,
                 std::string_view protocol);
// False when hub.meta.json is missing or not an object of that shape.
bool ReadMeta(std::string_view data_dir, HubMeta& out);
// listen with the current time and this hub's protocol.
HubMeta DefaultMeta(std::string_view listen);

struct RunningHub {
  bool Running = false;
  int64_t PID = 0;  // the number in hub.pid; 0 when missing or unreadable
};
RunningHub Running(std::string_view data_dir);
zar::Status RequireStopped(std::string_view data_dir);
Result<HubStatus> Status(std::string_view data_dir);
struct HubStats {
  int64_t RoomCount = 0;
  int64_t BlobBytes = 0;
};
Result<HubStats> OfflineStats(std::string_view data_dir);
zar::Status Stop(std::string_view data_dir);

// Alive and a hub: this very program running `hub serve`. A pid reused by anything
// else counts as gone, so it is never signalled.
bool processAlive(int64_t pid);
zar::Status signalStop(int64_t pid);
zar::Status killProcess(int64_t pid);

}  // namespace zar::hub
