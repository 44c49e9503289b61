// The page blob store of one host: the encoded page rasters and video frames that guests
// hold, each named by a handle until the guest disposes of it. Handles are the decimal
// text of one counter per host that only grows ("1", "2", ...), shared by rasters and
// frames and never reused. A blob belongs to the release (plugin id and content digest)
// that stored it: only that release may dispose of it, the live limit counts per
// release, and stopping a plugin's runtime drops its blobs; the media host calls also
// drop a blob when the invocation that stored it ends. Safe to share between
// threads; its lock is a leaf.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/host/page_blobs_host.h"

namespace zar::plugins::hostapi {

// The most blobs one release holds alive at once.
inline constexpr size_t kMaxLivePageBlobs = 4;

struct pageBlob {
  std::string data;       // the encoded image
  std::string mediaType;  // "image/png" for page rasters, "image/jpeg" for video frames
  std::string pluginID;
  std::string contentDigest;
};

class pageBlobStore {
 public:
  // Stores data for the release and returns its new handle. Empty bytes are refused
  // "plugin.invalid_input" "empty page raster"; a release already holding
  // kMaxLivePageBlobs is refused "plugin.limit_exceeded" "max live page blobs reached".
  Result<std::string> put(std::string_view plugin_id, std::string_view content_digest, std::string data,
                          std::string_view media_type);
  // Removes the release's blob of handle; false when the release holds none by that handle.
  bool dispose(std::string_view plugin_id, std::string_view content_digest, std::string_view handle);
  // Removes every blob of the plugin, of all its releases.
  void dropPlugin(std::string_view plugin_id);
  // The number of blobs alive, of every release.
  size_t live() const;

 private:
  mutable std::mutex mu_;
  int64_t next_ = 0;                        // the last handle given out
  std::map<std::string, pageBlob> blobs_;  // by handle
};

// The host's store, created on the first call; concurrent first calls get the same one.
pageBlobStore& pageBlobsOf(PageBlobsHost& host);
// The same store, shared with what outlives the call that asked for it.
const std::shared_ptr<pageBlobStore>& sharedPageBlobsOf(PageBlobsHost& host);

}  // namespace zar::plugins::hostapi
