// Package-private: what every FFmpeg job of the media engines shares. The admission
// gate, the job record with its private file tree and deadline, the scale rule, the
// filter graphs and the job commands, kept apart from the operations so the commands
// can be checked as the engine receives them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clipvm/clipvm.h"
#include "media/engines.h"
#include "wasm/fs.h"

namespace zar::media {

// Admission of FFmpeg jobs: at most capacity holders at a time. Thread-safe.
class Gate {
 public:
  explicit Gate(int capacity) : free_(capacity) {}
  // Takes a place, waiting as long as it takes.
  void Enter();
  // Takes a place, or fails with the context's error when ctx ends first.
  Status Enter(const base::Context& ctx);
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // places not taken
};

// A job's file tree: the source's folder on disk, read-only and showing only the
// source's own name, under an in-memory layer that receives everything the engine
// writes and starts with the folder "zar-frames". The disk is never written: opening
// the source for writing is refused rather than copied up, since a source may be far
// larger than the memory a job should take.
class jobTree final : public wasm::FileSystem {
 public:
  jobTree(std::shared_ptr<wasm::FileSystem> lower, std::string name);
  wasm::MemFs& upper() { return *upper_; }

  wasm::Errno Open(std::string_view path, const wasm::OpenFlags& flags, std::unique_ptr<wasm::File>* out) override;
  wasm::Errno Stat(std::string_view path, bool follow, wasm::FileStat* out) override;
  wasm::Errno Mkdir(std::string_view path, uint32_t perm) override;
  wasm::Errno Rename(std::string_view from, std::string_view to) override;
  wasm::Errno Unlink(std::string_view path) override;
  wasm::Errno Rmdir(std::string_view path) override;

 private:
  // Whether path names the source and the memory layer does not hide it.
  bool fromDisk(std::string_view path);
  std::shared_ptr<wasm::FileSystem> lower_;
  std::shared_ptr<wasm::MemFs> upper_;
  const std::string name_;
};

// The job tree for the source at path: the file system's error for a source that
// cannot be read, ErrNothingToExtract for a folder or an empty file.
Result<std::shared_ptr<jobTree>> singleFileFS(const std::string& path);

// One FFmpeg job from admission to close: one place in the gate, its context with the
// deadline, and its tree. Destroying it closes it, so every way out gives the place back.
class videoJob {
 public:
  videoJob(std::shared_ptr<clipvm::Runtime> rt, std::shared_ptr<jobTree> fs, std::string name,
           base::CancelableContext ctx, std::shared_ptr<Gate> gate);
  ~videoJob() { close(); }
  videoJob(const videoJob&) = delete;
  videoJob& operator=(const videoJob&) = delete;

  // Ends the context, then gives the place back; later calls do nothing.
  void close();
  // Duration, and the size and codec of the first video stream.
  Result<VideoInfo> probe();
  // One frame as JPEG bytes: filter over the source seeked (fast) to seek seconds.
  Result<std::string> poster(const std::string& filter, double seek);

  std::shared_ptr<clipvm::Runtime> rt;
  std::shared_ptr<jobTree> fs;
  std::string name;  // the source's name, its path in the tree
  base::Context ctx;

 private:
  base::CancelFunc cancel_;
  std::shared_ptr<Gate> gate_;  // null once closed
};

// The scratch folder of every job tree.
inline constexpr const char* kScratch = "zar-frames";

// Removes the scratch folder with everything in it and makes it again.
Status resetScratch(wasm::MemFs& fs);
// The bytes of the first entry of the scratch folder, in name order, that is a file.
Result<std::string> firstFrame(wasm::MemFs& fs);

// The argument of a "scale" filter that fits the longer side into maxEdge; empty for
// no scaling. Never enlarges.
std::string scaleArgs(int64_t width, int64_t height, int64_t maxEdge);
std::string posterFilter(const VideoInfo& info, int64_t maxEdge, int64_t n);
std::string singleFrameFilter(const VideoInfo& info, int64_t maxEdge);
std::string indexFrameFilter(const VideoInfo& info, int64_t maxEdge, int64_t index);
// Below 1: 1280; above 4096: 4096.
int64_t clampVideoMaxEdge(int64_t maxEdge);

// The commands of the operations, as the engine receives them.
clipvm::Command posterCommand(const std::string& name, const std::string& filter, double seek);
// The source as probed for Transcode.
struct transcodeSource {
  bool audio = false;
  int64_t width = 0;
  int64_t height = 0;
  std::string codec;
};
// The first video stream with a codec gives size and codec; nullopt without one.
std::optional<transcodeSource> transcodeSourceOf(const clipvm::ProbeResult& probe);
clipvm::Command transcodeCommand(const std::string& name, const transcodeSource& src, const std::string& ext,
                                 const std::string& format, int64_t maxEdge);
// "0:v" and "0:a" in the order the two kinds first appear; subtitles and data left out.
std::vector<std::string> remuxMaps(const std::vector<clipvm::ProbeStream>& streams);
clipvm::Command remuxCommand(const std::string& name, std::vector<std::string> maps, const std::string& ext,
                             const std::string& format);
clipvm::Command audioCommand(const std::string& name, const std::string& ext, const std::string& format,
                             const std::string& codec);
clipvm::Command stillCommand(int64_t width, int64_t height, const std::string& codec, const std::string& outPath);

// The pixels of img packed row after row from its first stored pixel: a view of img's
// own bytes when its rows are already packed, else of scratch, which they are packed
// into. ErrNothingToExtract for an image without width or height, or with fewer bytes
// than its rows need.
Result<std::string_view> packedRows(const Image& img, std::string& scratch);

// A read-only folder of one file, name, whose bytes are a view of the caller's memory:
// the lower layer of a jobTree whose input is already in memory, so the input is never
// copied into the tree; its files offer the bytes in place. The bytes must outlive the
// folder and every file opened from it, or last until release.
//
// release, when given, is called once, by whoever closes the last open file, when that
// happens after a reader took the bytes in place: such a reader keeps its file open for
// as long as it uses them, so the caller may free them then, before the job ends. The
// folder is empty from then on.
class viewFolder final : public wasm::FileSystem {
 public:
  viewFolder(std::string name, std::string_view bytes, std::function<void()> release = {});

  wasm::Errno Open(std::string_view path, const wasm::OpenFlags& flags, std::unique_ptr<wasm::File>* out) override;
  wasm::Errno Stat(std::string_view path, bool follow, wasm::FileStat* out) override;

  struct shared;

 private:
  bool released() const;
  const std::string name_;
  std::shared_ptr<shared> bytes_;
};

// The last n bytes of s, all of it when shorter.
std::string tailOf(const std::string& s, size_t n);
inline constexpr size_t kStderrTail = 400;

// ErrEngineBusy wrapping err when err is a run whose deadline passed while it waited
// for the runtime's run slot; nullopt for every other error.
std::optional<Error> engineBusy(const Error& err);

// The JPEG bytes decoded; ErrNothingToExtract when they are not a readable JPEG.
Result<Image> decodeJPEG(const std::string& bytes);

}  // namespace zar::media
