// The checked fetches of model downloads: over the network with the models' HTTP
// client, or from a local copy of the exact file. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace zar::models {

// Reading stops silently here, so a longer file arrives cut and fails its digest.
inline constexpr size_t kMaxDownloadBytes = 629'145'600;
inline constexpr std::chrono::minutes kDownloadTimeout{60};
inline constexpr int kMaxRedirects = 10;

// The body cap of fetchHTTP; tests lower it. Returns the earlier cap.
size_t setDownloadCapForTest(size_t cap);

// url fetched (when given), else or on failure a local candidate with the digest, or,
// for a file without a digest, one of the given names.
Result<std::string> fetchChecked(const std::string& url, const std::string& digest, const ProgressFunc& progress,
                                 const std::vector<std::string>& names = {});
// One GET of url through the models' client, checked against digest.
Result<std::string> fetchHTTP(const std::string& url, const std::string& digest, const ProgressFunc& progress);
// The first local candidate whose bytes have the digest.
Result<std::string> readLocalSHA(const std::string& digest, const ProgressFunc& progress);
// The first local candidate whose bytes have the digest; without a digest, the first
// whose file name is one of names.
Result<std::string> readLocal(const std::string& digest, const std::vector<std::string>& names,
                              const ProgressFunc& progress);
// The paths of ZAR_MODEL_FILE (a ':'-separated list, possibly empty), then the vision
// bench's copy in the temporary folder.
std::vector<std::string> localModelCandidates();
// bytes when their SHA-256 is digest (any letter case), ErrChecksumMismatch for label
// otherwise.
Result<std::string> checkSHA(std::string bytes, std::string_view digest, std::string_view label);

}  // namespace zar::models
