// The progress of a scan, as the scan topic publishes it and the project information
// reports it: a plain record below both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::app {

// Progress of the running or last scan.
struct ScanStatus {
  bool Scanning = false;
  std::string Phase;
  int64_t Files = 0;
  int64_t Total = 0;
  int64_t Directories = 0;
  int64_t Inspected = 0;
  int64_t Skipped = 0;
  std::string Current;
  int64_t ElapsedMs = 0;
  int64_t PhaseMs = 0;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string Error;

  bool operator==(const ScanStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = ScanStatus;
    return json::Fields(Field("scanning", &S::Scanning), Field("phase", &S::Phase), Field("files", &S::Files),
                        Field("total", &S::Total), Field("directories", &S::Directories),
                        Field("inspected", &S::Inspected), Field("skipped", &S::Skipped),
                        Field("current", &S::Current), Field("elapsedMs", &S::ElapsedMs),
                        Field("phaseMs", &S::PhaseMs), Field("startedAt", &S::StartedAt, OmitEmpty),
                        Field("finishedAt", &S::FinishedAt, OmitEmpty), Field("error", &S::Error, OmitEmpty));
  }
};

}  // namespace zar::app
