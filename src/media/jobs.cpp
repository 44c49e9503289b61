#include "media/jobs.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "base/fsutil.h"
#include "base/pathutil.h"

namespace zar::media {

void Gate::Enter() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

Status Gate::Enter(const base::Context& ctx) {
  // The context is never consulted under mu_: ending it runs its callbacks, the one
  // below included, which takes mu_.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  base::DoneRegistration reg = ctx.OnDone([this, ended] {
    ended->store(true);
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  if (ctx.Done()) ended->store(true);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ended->load(); });
  if (!ended->load()) {
    --free_;
    return {};
  }
  lock.unlock();
  Status st = ctx.Err();
  return Fail(st ? Error(base::ErrCanceled) : st.error());
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_all();
}

jobTree::jobTree(std::shared_ptr<wasm::FileSystem> lower, std::string name)
    : lower_(std::move(lower)), upper_(std::make_shared<wasm::MemFs>()), name_(std::move(name)) {
  (void)upper_->Mkdir(kScratch, 0755);
}

bool jobTree::fromDisk(std::string_view path) {
  if (path != name_) return false;
  wasm::FileStat st;
  return upper_->Stat(path, true, &st) == wasm::Errno::NoEnt;
}

wasm::Errno jobTree::Open(std::string_view path, const wasm::OpenFlags& flags, std::unique_ptr<wasm::File>* out) {
  if (!fromDisk(path)) return upper_->Open(path, flags, out);
  if (flags.write || flags.truncate || flags.append) return wasm::Errno::Rofs;
  if (flags.create && flags.exclusive) return wasm::Errno::Exist;
  wasm::OpenFlags ro;
  ro.directory = flags.directory;
  return lower_->Open(path, ro, out);
}

wasm::Errno jobTree::Stat(std::string_view path, bool follow, wasm::FileStat* out) {
  if (fromDisk(path)) return lower_->Stat(path, follow, out);
  return upper_->Stat(path, follow, out);
}

wasm::Errno jobTree::Mkdir(std::string_view path, uint32_t perm) {
  if (fromDisk(path)) return wasm::Errno::Exist;
  return upper_->Mkdir(path, perm);
}

wasm::Errno jobTree::Rename(std::string_view from, std::string_view to) {
  if (fromDisk(from) || fromDisk(to)) return wasm::Errno::Rofs;
  return upper_->Rename(from, to);
}

wasm::Errno jobTree::Unlink(std::string_view path) {
  if (fromDisk(path)) return wasm::Errno::Rofs;
  return upper_->Unlink(path);
}

wasm::Errno jobTree::Rmdir(std::string_view path) {
  if (fromDisk(path)) return wasm::Errno::NotDir;
  return upper_->Rmdir(path);
}

Result<std::shared_ptr<jobTree>> singleFileFS(const std::string& path) {
  base::FileInfo info = ZAR_TRY(base::Stat(path));
  if (info.IsDir() || info.size <= 0) return Fail(ErrNothingToExtract);
  std::shared_ptr<wasm::FileSystem> dir = ZAR_TRY(wasm::OpenHostDir(base::Dir(path)));
  return std::make_shared<jobTree>(std::move(dir), base::Base(path));
}

videoJob::videoJob(std::shared_ptr<clipvm::Runtime> rt_, std::shared_ptr<jobTree> fs_, std::string name_,
                   base::CancelableContext ctx_, std::shared_ptr<Gate> gate)
    : rt(std::move(rt_)),
      fs(std::move(fs_)),
      name(std::move(name_)),
      ctx(std::move(ctx_.ctx)),
      cancel_(std::move(ctx_.cancel)),
      gate_(std::move(gate)) {}

void videoJob::close() {
  if (!gate_) return;
  if (cancel_) cancel_();
  gate_->Leave();
  gate_.reset();
}

std::optional<Error> engineBusy(const Error& err) {
  if (!err.Is(clipvm::ErrQueued()) || !err.Is(base::ErrDeadlineExceeded)) return std::nullopt;
  return Errorf("%w: %w", ErrEngineBusy, err);
}

Result<VideoInfo> videoJob::probe() {
  zar::Result<clipvm::ProbeResult> p = rt->ProbeInput(ctx, fs, clipvm::Input{.Path = name});
  if (!p) return Fail(engineBusy(p.error()).value_or(Error(ErrNothingToExtract)));
  VideoInfo info;
  for (const clipvm::ProbeStream& s : p->Streams) {
    if (s.Type != "video") continue;
    info.Width = s.Width;
    info.Height = s.Height;
    info.Codec = s.Codec;
    break;
  }
  if (info.Codec.empty() && p->DurationSec == 0) return Fail(ErrNothingToExtract);
  info.Duration = p->DurationSec;
  return info;
}

Result<std::string> videoJob::poster(const std::string& filter, double seek) {
  ZAR_CHECK(resetScratch(fs->upper()));
  zar::Result<clipvm::Result> r = rt->RunJob(ctx, fs, posterCommand(name, filter, seek));
  if (!r) return Fail(engineBusy(r.error()).value_or(r.error()));
  if (r->ExitCode != 0) return Fail(ErrNothingToExtract);
  return firstFrame(fs->upper());
}

namespace {

// Removes path and everything below it from fs.
Status removeTree(wasm::MemFs& fs, const std::string& path) {
  wasm::FileStat st;
  wasm::Errno e = fs.Stat(path, false, &st);
  if (e == wasm::Errno::NoEnt) return {};
  if (st.type == wasm::FileType::Directory) {
    std::vector<std::string> names = ZAR_TRY(fs.List(path));
    for (const std::string& n : names) ZAR_CHECK(removeTree(fs, path + "/" + n));
    e = fs.Rmdir(path);
  } else {
    e = fs.Unlink(path);
  }
  if (e != wasm::Errno::Success) return Fail(Sprintf("media: remove %s: error %d", path, int(e)));
  return {};
}

}  // namespace

Status resetScratch(wasm::MemFs& fs) {
  ZAR_CHECK(removeTree(fs, kScratch));
  if (wasm::Errno e = fs.Mkdir(kScratch, 0755); e != wasm::Errno::Success) {
    return Fail(Sprintf("media: make %s: error %d", kScratch, int(e)));
  }
  return {};
}

Result<std::string> firstFrame(wasm::MemFs& fs) {
  zar::Result<std::vector<std::string>> names = fs.List(kScratch);
  if (!names) return Fail(ErrNothingToExtract);
  for (const std::string& n : *names) {
    std::string p = std::string(kScratch) + "/" + n;
    wasm::FileStat st;
    if (fs.Stat(p, true, &st) != wasm::Errno::Success || st.type == wasm::FileType::Directory) continue;
    zar::Result<std::string> bytes = fs.ReadFile(p);
    if (!bytes) return Fail(ErrNothingToExtract);
    return bytes;
  }
  return Fail(ErrNothingToExtract);
}

std::string scaleArgs(int64_t width, int64_t height, int64_t maxEdge) {
  if (maxEdge <= 0 || width <= 0 || height <= 0 || (maxEdge >= width && maxEdge >= height)) return "";
  if (height > width) return "-2:" + std::to_string(maxEdge);
  return std::to_string(maxEdge) + ":-2";
}

namespace {

std::string graph(std::vector<std::string> steps, const VideoInfo& info, int64_t maxEdge) {
  std::string scale = scaleArgs(info.Width, info.Height, maxEdge);
  if (!scale.empty()) steps.push_back("scale=" + scale);
  std::string g = "[0:v]";
  for (size_t i = 0; i < steps.size(); ++i) g += (i ? "," : "") + steps[i];
  return g + "[vout]";
}

}  // namespace

std::string posterFilter(const VideoInfo& info, int64_t maxEdge, int64_t n) {
  std::vector<std::string> steps = {"trim=end_frame=" + std::to_string(std::max<int64_t>(n, 1))};
  if (n > 0) steps.push_back("thumbnail=n=" + std::to_string(n));
  return graph(std::move(steps), info, maxEdge);
}

std::string singleFrameFilter(const VideoInfo& info, int64_t maxEdge) {
  return graph({"trim=end_frame=1"}, info, maxEdge);
}

std::string indexFrameFilter(const VideoInfo& info, int64_t maxEdge, int64_t index) {
  // The backslash keeps the graph parser from splitting the select expression at its comma.
  return graph({Sprintf("select='eq(n\\,%d)'", index), "trim=end_frame=1"}, info, maxEdge);
}

int64_t clampVideoMaxEdge(int64_t maxEdge) {
  if (maxEdge < 1) return 1280;
  return std::min<int64_t>(maxEdge, 4096);
}

clipvm::Command posterCommand(const std::string& name, const std::string& filter, double seek) {
  clipvm::Command c;
  c.Inputs.push_back(clipvm::Input{.Path = name, .Seek = clipvm::Seek{seek, "fast"}});
  c.Filter = filter;
  c.Outputs.push_back(clipvm::Output{.Path = "zar-frames/%02d.jpg", .Map = {"[vout]"}, .VideoCodec = "mjpeg"});
  return c;
}

std::optional<transcodeSource> transcodeSourceOf(const clipvm::ProbeResult& probe) {
  transcodeSource src;
  bool video = false;
  for (const clipvm::ProbeStream& s : probe.Streams) {
    if (s.Type == "audio") src.audio = true;
    if (!video && s.Type == "video" && !s.Codec.empty()) {
      src.width = s.Width;
      src.height = s.Height;
      src.codec = s.Codec;
      video = true;
    }
  }
  if (!video) return std::nullopt;
  return src;
}

clipvm::Command transcodeCommand(const std::string& name, const transcodeSource& src, const std::string& ext,
                                 const std::string& format, int64_t maxEdge) {
  std::string scale = scaleArgs(src.width, src.height, maxEdge);
  clipvm::Command c;
  c.Inputs.push_back(clipvm::Input{.Path = name});
  c.Filter = "[0:v]" + (scale.empty() ? std::string("null") : "scale=" + scale) + "[vout]";
  clipvm::Output o;
  o.Path = "zar-frames/out" + ext;
  o.Map = {"[vout]"};
  o.VideoCodec = "libvpx";
  // Speed over quality: conversions run while someone waits for them.
  o.VideoOptions = {{"deadline", "realtime"}, {"cpu-used", "8"}};
  o.Format = format;
  if (src.audio) {
    c.Filter += ";[0:a]anull[aout]";
    o.Map.push_back("[aout]");
    o.AudioCodec = "libopus";
  }
  c.Outputs.push_back(std::move(o));
  return c;
}

std::vector<std::string> remuxMaps(const std::vector<clipvm::ProbeStream>& streams) {
  std::vector<std::string> maps;
  bool audio = false, video = false;
  for (const clipvm::ProbeStream& s : streams) {
    if (s.Type == "audio" && !audio) {
      maps.push_back("0:a");
      audio = true;
    } else if (s.Type == "video" && !video) {
      maps.push_back("0:v");
      video = true;
    }
  }
  return maps;
}

clipvm::Command remuxCommand(const std::string& name, std::vector<std::string> maps, const std::string& ext,
                             const std::string& format) {
  clipvm::Command c;
  c.Inputs.push_back(clipvm::Input{.Path = name});
  c.Outputs.push_back(clipvm::Output{
      .Path = "zar-frames/out" + ext, .Map = std::move(maps), .VideoCodec = "copy", .AudioCodec = "copy", .Format = format});
  return c;
}

clipvm::Command audioCommand(const std::string& name, const std::string& ext, const std::string& format,
                             const std::string& codec) {
  clipvm::Command c;
  c.Inputs.push_back(clipvm::Input{.Path = name});
  c.Filter = "[0:a]anull[aout]";
  c.Outputs.push_back(
      clipvm::Output{.Path = "zar-frames/out" + ext, .Map = {"[aout]"}, .AudioCodec = codec, .Format = format});
  return c;
}

clipvm::Command stillCommand(int64_t width, int64_t height, const std::string& codec, const std::string& outPath) {
  clipvm::Command c;
  c.Inputs.push_back(clipvm::Input{
      .Path = "pixels",
      .Format = "rawvideo",
      .Options = {{"pixel_format", "rgba"},
                  {"framerate", "1"},
                  {"video_size", std::to_string(width) + "x" + std::to_string(height)}}});
  c.Filter = "[0:v]format=yuva420p[vout]";
  c.Outputs.push_back(clipvm::Output{.Path = outPath, .Map = {"[vout]"}, .VideoCodec = codec});
  return c;
}

Result<std::string_view> packedRows(const Image& img, std::string& scratch) {
  if (img.Width <= 0 || img.Height <= 0) return Fail(ErrNothingToExtract);
  const size_t row = size_t(img.Width) * 4;
  const size_t need = size_t(img.Stride) * size_t(img.Height - 1) + row;
  if (img.Stride < int64_t(row) || img.Pix.size() < need) return Fail(ErrNothingToExtract);
  if (img.Stride == int64_t(row)) return std::string_view(reinterpret_cast<const char*>(img.Pix.data()), need);
  scratch.resize(row * size_t(img.Height));
  for (int64_t y = 0; y < img.Height; ++y) {
    const uint8_t* src = img.Pix.data() + size_t(y) * size_t(img.Stride);
    std::copy(src, src + row, reinterpret_cast<uint8_t*>(scratch.data()) + size_t(y) * row);
  }
  return std::string_view(scratch);
}


// The bytes of a viewFolder, the files open over them and what frees them.
struct viewFolder::shared {
  std::mutex mu;
  std::string_view bytes;
  int open = 0;
  bool taken = false;  // a reader holds them in place
  bool gone = false;   // released: the folder is empty
  std::function<void()> release;
  uintptr_t dropped = 0;  // the pages before this address went back to the system

  // The whole pages of bytes before off go back to the system, when the bytes are the
  // folder's own (it has a release) and one file alone has them open: a converter
  // reading a picture in order then never holds the picture and its result both whole.
  void doneBefore(size_t off) {
    std::lock_guard lock(mu);
    if (!release || open != 1 || gone) return;
    off = std::min(off, bytes.size());
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t from = std::max(dropped, (base + page - 1) & ~(page - 1));
    const uintptr_t to = (base + off) & ~(page - 1);
    if (to <= from) return;
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    dropped = to;
  }

  void closed() {
    std::function<void()> go;
    {
      std::lock_guard lock(mu);
      if (--open > 0 || !taken || !release) return;
      bytes = {};
      gone = true;
      go = std::move(release);
      release = nullptr;
    }
    go();
  }
};

namespace {

// A read-only file over bytes that are not its own.
class viewFile final : public wasm::File {
 public:
  // Stat only: a file that is never handed out.
  explicit viewFile(std::string_view bytes) : bytes_(bytes) {}
  explicit viewFile(std::shared_ptr<viewFolder::shared> owner) : bytes_(owner->bytes), owner_(std::move(owner)) {}
  ~viewFile() override {
    if (owner_) owner_->closed();
  }

  wasm::Errno Read(std::span<uint8_t> buf, size_t* n) override {
    wasm::Errno e = Pread(buf, pos_, n);
    if (e == wasm::Errno::Success) pos_ += *n;
    return e;
  }
  wasm::Errno Pread(std::span<uint8_t> buf, uint64_t off, size_t* n) override {
    *n = 0;
    if (off >= bytes_.size()) return wasm::Errno::Success;
    *n = size_t(std::min<uint64_t>(buf.size(), bytes_.size() - off));
    std::memcpy(buf.data(), bytes_.data() + off, *n);
    return wasm::Errno::Success;
  }
  wasm::Errno Write(std::span<const uint8_t>, size_t*) override { return wasm::Errno::Badf; }
  wasm::Errno Pwrite(std::span<const uint8_t>, uint64_t, size_t*) override { return wasm::Errno::Badf; }
  std::span<const uint8_t> InPlace() const override {
    if (owner_) {
      std::lock_guard lock(owner_->mu);
      owner_->taken = true;
    }
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  void DoneBefore(uint64_t off) override {
    if (owner_) owner_->doneBefore(size_t(std::min<uint64_t>(off, SIZE_MAX)));
  }
  wasm::Errno Seek(int64_t off, int whence, uint64_t* pos) override {
    int64_t base = 0;
    if (whence == 1) {
      base = int64_t(pos_);
    } else if (whence == 2) {
      base = int64_t(bytes_.size());
    } else if (whence != 0) {
      return wasm::Errno::Inval;
    }
    if (base + off < 0) return wasm::Errno::Inval;
    pos_ = uint64_t(base + off);
    *pos = pos_;
    return wasm::Errno::Success;
  }
  wasm::Errno Stat(wasm::FileStat* out) override {
    *out = wasm::FileStat{};
    out->type = wasm::FileType::RegularFile;
    out->mode = 0444;
    out->size = bytes_.size();
    return wasm::Errno::Success;
  }

 private:
  std::string_view bytes_;
  std::shared_ptr<viewFolder::shared> owner_;
  uint64_t pos_ = 0;
};

}  // namespace

viewFolder::viewFolder(std::string name, std::string_view bytes, std::function<void()> release)
    : name_(std::move(name)), bytes_(std::make_shared<shared>()) {
  bytes_->bytes = bytes;
  bytes_->release = std::move(release);
}

wasm::Errno viewFolder::Open(std::string_view path, const wasm::OpenFlags& flags, std::unique_ptr<wasm::File>* out) {
  if (path != name_ || released()) return wasm::Errno::NoEnt;
  if (flags.directory) return wasm::Errno::NotDir;
  if (flags.write || flags.truncate || flags.append) return wasm::Errno::Rofs;
  {
    std::lock_guard lock(bytes_->mu);
    ++bytes_->open;
  }
  *out = std::make_unique<viewFile>(bytes_);
  return wasm::Errno::Success;
}

wasm::Errno viewFolder::Stat(std::string_view path, bool, wasm::FileStat* out) {
  if (path != name_ || released()) return wasm::Errno::NoEnt;
  std::lock_guard lock(bytes_->mu);
  return viewFile(bytes_->bytes).Stat(out);
}

bool viewFolder::released() const {
  std::lock_guard lock(bytes_->mu);
  return bytes_->gone;
}

std::string tailOf(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace zar::media
