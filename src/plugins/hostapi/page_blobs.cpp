#include "plugins/hostapi/page_blobs.h"

#include <memory>
#include <utility>

#include "plugincontract/problem/problem.h"

namespace zar::plugins::hostapi {

namespace pc = zar::plugincontract;

Result<std::string> pageBlobStore::put(std::string_view plugin_id, std::string_view content_digest, std::string data,
                                       std::string_view media_type) {
  if (data.empty()) return pc::FailIssue("plugin.invalid_input", "empty page raster");
  std::lock_guard lock(mu_);
  size_t held = 0;
  for (const auto& [handle, blob] : blobs_) {
    if (blob.pluginID == plugin_id && blob.contentDigest == content_digest) ++held;
  }
  // Counted per release: one guest that never disposes of its blobs must not starve
  // every other plugin of the store.
  if (held >= kMaxLivePageBlobs) return pc::FailIssue("plugin.limit_exceeded", "max live page blobs reached");
  std::string handle = std::to_string(++next_);
  blobs_[handle] = pageBlob{std::move(data), std::string(media_type), std::string(plugin_id),
                            std::string(content_digest)};
  return handle;
}

bool pageBlobStore::dispose(std::string_view plugin_id, std::string_view content_digest, std::string_view handle) {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(std::string(handle));
  if (it == blobs_.end() || it->second.pluginID != plugin_id || it->second.contentDigest != content_digest) {
    return false;
  }
  blobs_.erase(it);
  return true;
}

void pageBlobStore::dropPlugin(std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  std::erase_if(blobs_, [&](const auto& entry) { return entry.second.pluginID == plugin_id; });
}

size_t pageBlobStore::live() const {
  std::lock_guard lock(mu_);
  return blobs_.size();
}

const std::shared_ptr<pageBlobStore>& sharedPageBlobsOf(PageBlobsHost& host) {
  HostPageBlobs& blobs = host.PageBlobs();
  std::call_once(blobs.once, [&blobs] { blobs.store = std::make_shared<pageBlobStore>(); });
  return blobs.store;
}

pageBlobStore& pageBlobsOf(PageBlobsHost& host) { return *sharedPageBlobsOf(host); }

}  // namespace zar::plugins::hostapi
