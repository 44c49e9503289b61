// What the page blob store's accessor (hostapi/page_blobs.h) asks of the plugin host:
// the slot where the host keeps the store of its guests' page rasters and video frames.
// The host implements it; the store itself is made on first use, so the host knows
// nothing of it.
#pragma once

#include <memory>
#include <mutex>

namespace zar::plugins::hostapi {
class pageBlobStore;  // plugins/hostapi/page_blobs.h
}  // namespace zar::plugins::hostapi

namespace zar::plugins {

// The page rasters and video frames guests hold (hostapi/page_blobs.h), created on first
// use through once; the store's own lock is a leaf.
struct HostPageBlobs {
  std::shared_ptr<hostapi::pageBlobStore> store;
  std::once_flag once;
};

class PageBlobsHost {
 public:
  virtual ~PageBlobsHost() = default;
  // The host's slot of the page blob store.
  virtual HostPageBlobs& PageBlobs() = 0;
};

}  // namespace zar::plugins
