// The thumbnails room: the one road to a picture of a project file. A request is
// answered from the thumbnail store of the file's volume while the stored source stamp
// matches the file; documents whose type has an icon template are painted by the
// browser (PutThumb stores what it uploads); everything else is drawn once per key,
// however many callers wait for it, with at most thumbGateCapacity drawings at once:
// small rasters in process, large rasters, engine stills and videos as jobs through the
// core's runner, other files as cards. Every picture and refusal is stored back. A
// listener of the index: a scan's walk warms the thumbnails of the media it meets.
//
// Thread-safe. Locks: the main lock guards every use of a store and is never held
// while drawing or waiting; flight_mu_ is a leaf guarding flight_ only. Picture,
// PutThumb and fileKind take the main lock themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/index/listener.h"
#include "app/resolved.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "files/index/record.h"
#include "thumbs/render.h"

namespace zar::doctypes {
class Type;
}

namespace zar::thumbs {
struct Entry;
}

namespace zar::app {

class Core;
class FileIndex;
class ThumbStores;

// An upload that is not a JPEG of 1 to 131,072 bytes and 1 to 256 pixels a side.
inline const Sentinel ErrNotJPEGThumb{"not a jpeg thumb"};
// A picture the browser paints or captures is at most this long and at most this many
// pixels on each side, the size of a drawn one.
inline constexpr size_t kMaxPaintedBytes = 131072;
inline constexpr int64_t kMaxPaintedEdge = 256;

// The frame size of a baseline, extended or progressive JPEG, from its markers; false
// for anything else (another coding, no frame header, cut short).
bool jpegFrameSize(std::string_view d, int64_t& w, int64_t& h);
// The checks of an uploaded picture past its length: a JPEG frame of 1 to
// kMaxPaintedEdge pixels a side that decodes whole; otherwise ErrNotJPEGThumb.
Status checkPaintedJPEG(std::string_view data);

// Capacity of the thumbnail gate: the processor count clamped to 1..4.
int thumbGateCapacity(unsigned processors);

// The first of 512, 1024, 2048, 4096 that is at least edge; 4096 above that.
int64_t RenderStep(int64_t edge);

class ProjectThumbs : public IndexListener {
 public:
  ProjectThumbs(Core& core, FileIndex& index, ThumbStores& stores);
  // The thumbnail stores this room paints into.
  ThumbStores& stores() { return stores_; }

  // The picture of a project path at edge (the longest side wanted).
  Result<thumbs::Picture> Picture(const base::Context& ctx, std::string_view path, int64_t edge);
  // The 256-pixel thumbnail's bytes (always a JPEG).
  Result<std::string> Thumb(const base::Context& ctx, std::string_view path);
  // A larger preview of a still image, at the RenderStep of edge.
  Result<thumbs::Picture> Render(const base::Context& ctx, std::string_view path, int64_t edge);
  // Stores a thumbnail the browser painted from the type's icon template; version is
  // the tag it was asked to paint for.
  Status PutThumb(const base::Context& ctx, std::string_view path, std::string_view data, std::string_view version);
  // The scanner's media hook: draws and stores a file's thumbnail in the background
  // class of the runner; every outcome is dropped.
  void warmThumb(const base::Context& ctx, const std::string& path);
  // As a listener of the index: a walk with [scan] prewarmThumbs on hands each media
  // file it meets to warmThumb.
  void prepareWalk(files::Scanner& sc, const ScanWalk& walk) override;

  // Package-private (app and its tests).
  // The index record of a project path; no index database is not found, no error.
  Result<std::pair<files::Record, bool>> fileKind(std::string_view path);
  // (icon generator, true) when the document type of rel has the role "icon".
  std::pair<std::string, bool> iconThumbGen(std::string_view rel) const;
  // Drawings running now (tests watch the gate through it).
  int drawingsRunning() const;

 private:
  struct drawn {
    std::string data;
    std::string type;
    std::string generator;
    Status err;
  };
  // One drawing in flight; pic and err are written before done is set, read after.
  // abandoned: the first caller left before its drawing started, so nothing was drawn.
  struct thumbJob {
    bool done = false;
    bool abandoned = false;
    thumbs::Picture pic;
    Status err;
  };
  // seen: the store's row for the file when its freshness was judged, null without one.
  Result<thumbs::Picture> generatePicture(const base::Context& ctx, const std::string& abs, const std::string& mtime,
                                          int64_t size, int64_t edge, const resolvedPath& rp,
                                          const thumbs::Entry* seen);
  drawn draw(const base::Context& ctx, const std::string& abs, int64_t size, int64_t edge, const resolvedPath& rp);
  drawn cardThumb(const base::Context& ctx, const std::string& abs, const resolvedPath& rp);
  drawn enginePicture(const base::Context& ctx, std::string_view kind, const std::string& abs, int64_t edge,
                      std::string_view generator, std::string_view killed);
  Error needPaint(std::string_view rel, const base::FileInfo& info) const;
  // Waits for a gate token until ctx ends; false when it ended first.
  bool acquireGate(const base::Context& ctx);
  void releaseGate();
  // Waits until job is done or ctx ends; false when ctx ended first.
  bool waitJob(const base::Context& ctx, const std::shared_ptr<thumbJob>& job);

  Core& core_;
  FileIndex& index_;
  ThumbStores& stores_;
  // Guards gate_used_ and gate_capacity_; gate_cv_ wakes token waiters and cancelled ones.
  mutable std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int gate_used_ = 0;
  // The processor count is read from the system at the first drawing, not at every
  // engine open; 0 until then.
  int gate_capacity_ = 0;
  // Guards flight_ and every job's fields; flight_cv_ announces finished drawings.
  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  std::map<std::string, std::shared_ptr<thumbJob>, std::less<>> flight_;
};

// The version tag of a file: "\"<mtime ns>-<size>\"".
std::string thumbVersion(const base::FileInfo& info);
// The icon generator of a type ("" for none): "type-<id>-icon:<16 hex>", or
// "type-<id>-icon" when its icon template cannot be read.
std::string iconThumbGen(const doctypes::Type* t);
// True when a stored failure of rel may be drawn again.
bool retryCachedFail(std::string_view rel, std::string_view reason);

}  // namespace zar::app
