// The native engine: the same jobs as the WebAssembly engine, executed by the FFmpeg
// libraries of the system in the module beside the executable (native.h). The job
// text is decoded here, with the records that encoded it, and handed over as plain C
// data; the module touches files only through the job's file system (clipvm/vfs), so
// it sees exactly the tree a WebAssembly engine would see.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/oserror.h"
#include "clipvm/backend.h"
#include "clipvm/jobspec.h"
#include "clipvm/native.h"
#include "clipvm/vfs/fs.h"
#include "errnote/errnote.h"

namespace zar::clipvm {
namespace {

zar::Result<const zar_clipvm_native*> loadNative() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(base::OsErr("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  std::string path = buf.substr(0, buf.rfind('/')) + "/" ZAR_CLIPVM_NATIVE_FILE;
  // RTLD_LOCAL keeps the FFmpeg libraries' symbols out of the global scope. RTLD_LAZY
  // because most of the load is the loader looking up symbols over some 170 libraries:
  // a still calls a few hundred of their functions, and the libraries' versions are
  // still checked here, as the load fails on a missing soname or symbol version. The
  // handle is never closed: loaded once, the engine lives as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return Fail(Error(std::string(dlerror())));
  auto entry = reinterpret_cast<zar_clipvm_native_entry>(dlsym(handle, ZAR_CLIPVM_NATIVE_ENTRY));
  if (!entry) return Fail(Error(std::string(dlerror())));
  const zar_clipvm_native* api = entry();
  if (!api || api->abi != ZAR_CLIPVM_NATIVE_ABI) {
    return Fail(Errorf("%s: interface %d, want %d", path, api ? int(api->abi) : 0, ZAR_CLIPVM_NATIVE_ABI));
  }
  return api;
}

// Loaded by the first native runtime; every later one shares the outcome.
const zar::Result<const zar_clipvm_native*>& native() {
  static const zar::Result<const zar_clipvm_native*> api = loadNative();
  return api;
}

int posixFrom(wasm::Errno e) {
  switch (e) {
    case wasm::Errno::NoEnt: return ENOENT;
    case wasm::Errno::Acces: return EACCES;
    case wasm::Errno::Perm: return EPERM;
    case wasm::Errno::IsDir: return EISDIR;
    case wasm::Errno::NotDir: return ENOTDIR;
    case wasm::Errno::Exist: return EEXIST;
    case wasm::Errno::Inval: return EINVAL;
    case wasm::Errno::NotCapable: return EPERM;
    default: return EIO;
  }
}

// One job's file system and standard error, as the module's callbacks reach them.
class jobIO {
 public:
  jobIO(const Tree& tree, base::Context ctx) : fs_(tree), ctx_(std::move(ctx)) {}

  zar_clipvm_io table() {
    zar_clipvm_io io{};
    io.opaque = this;
    io.open = [](void* o, const char* path, int write) { return self(o)->open(path, write != 0); };
    io.read = [](void* o, int64_t h, uint8_t* buf, size_t n) -> int64_t {
      wasm::File* f = self(o)->file(h);
      if (!f) return -EBADF;
      size_t got = 0;
      wasm::Errno e = f->Read({buf, n}, &got);
      return e == wasm::Errno::Success ? int64_t(got) : -posixFrom(e);
    };
    io.write = [](void* o, int64_t h, const uint8_t* buf, size_t n) -> int64_t {
      wasm::File* f = self(o)->file(h);
      if (!f) return -EBADF;
      size_t put = 0;
      wasm::Errno e = f->Write({buf, n}, &put);
      return e == wasm::Errno::Success ? int64_t(put) : -posixFrom(e);
    };
    io.seek = [](void* o, int64_t h, int64_t off, int whence) -> int64_t {
      wasm::File* f = self(o)->file(h);
      if (!f) return -EBADF;
      uint64_t pos = 0;
      wasm::Errno e = f->Seek(off, whence, &pos);
      return e == wasm::Errno::Success ? int64_t(pos) : -posixFrom(e);
    };
    io.size = [](void* o, int64_t h) -> int64_t {
      wasm::File* f = self(o)->file(h);
      if (!f) return -EBADF;
      wasm::FileStat st;
      wasm::Errno e = f->Stat(&st);
      return e == wasm::Errno::Success ? int64_t(st.size) : -posixFrom(e);
    };
    io.close = [](void* o, int64_t h) { self(o)->files_.erase(h); };
    io.diag = [](void* o, const char* text, size_t n) { self(o)->stderr_.append(text, n); };
    io.stopped = [](void* o) { return self(o)->ctx_.Done() ? 1 : 0; };
    io.in_place = [](void* o, int64_t h, size_t* n) -> const uint8_t* {
      wasm::File* f = self(o)->file(h);
      std::span<const uint8_t> bytes = f ? f->InPlace() : std::span<const uint8_t>{};
      *n = bytes.size();
      return bytes.empty() ? nullptr : bytes.data();
    };
    io.done_before = [](void* o, int64_t h, size_t off) {
      if (wasm::File* f = self(o)->file(h)) f->DoneBefore(off);
    };
    return io;
  }

  std::string& Stderr() { return stderr_; }

 private:
  static jobIO* self(void* o) { return static_cast<jobIO*>(o); }

  int64_t open(const char* path, bool write) {
    wasm::OpenFlags f;
    f.read = !write;
    f.write = write;
    f.create = write;
    f.truncate = write;
    std::unique_ptr<wasm::File> file;
    wasm::Errno e = fs_.Open(path, f, &file);
    if (e != wasm::Errno::Success) return -posixFrom(e);
    if (file->IsDir()) return -EISDIR;
    int64_t h = next_++;
    files_.emplace(h, std::move(file));
    return h;
  }

  wasm::File* file(int64_t h) {
    auto it = files_.find(h);
    return it == files_.end() ? nullptr : it->second.get();
  }

  vfs::FS fs_;
  base::Context ctx_;
  std::map<int64_t, std::unique_ptr<wasm::File>> files_;
  int64_t next_ = 0;
  std::string stderr_;
};

// C views of a decoded job; they point into the records they were made from.
struct cDict {
  std::vector<zar_clipvm_kv> items;
  explicit cDict(const StringMap& m) {
    for (const auto& [k, v] : m) items.push_back({k.c_str(), v.c_str()});
  }
  zar_clipvm_dict view() const { return {items.data(), items.size()}; }
};

struct cStrs {
  std::vector<const char*> items;
  explicit cStrs(const std::vector<std::string>& v) {
    for (const auto& s : v) items.push_back(s.c_str());
  }
  zar_clipvm_strs view() const { return {items.data(), items.size()}; }
};

struct cJob {
  std::vector<std::unique_ptr<cDict>> dicts;
  std::vector<std::unique_ptr<cStrs>> lists;
  std::vector<zar_clipvm_input> inputs;
  std::vector<std::vector<zar_clipvm_stream_meta>> metas;
  std::vector<zar_clipvm_output> outputs;

  zar_clipvm_dict dict(const StringMap& m) { return dicts.emplace_back(std::make_unique<cDict>(m))->view(); }
  zar_clipvm_strs strs(const std::vector<std::string>& v) { return lists.emplace_back(std::make_unique<cStrs>(v))->view(); }

  zar_clipvm_input input(const jobInput& in) {
    zar_clipvm_input c{};
    c.path = in.path.c_str();
    c.concat = strs(in.concat);
    c.has_seek = in.seek.has_value();
    c.seek_start = in.seek ? in.seek->start : 0;
    c.seek_accurate = in.seek && in.seek->mode == "accurate";
    c.format = in.format.c_str();
    c.options = dict(in.options);
    return c;
  }

  zar_clipvm_job build(const jobSpec& spec) {
    for (const jobInput& in : spec.inputs) inputs.push_back(input(in));
    metas.resize(spec.outputs.size());
    for (size_t i = 0; i < spec.outputs.size(); ++i) {
      const jobOutput& o = spec.outputs[i];
      for (const auto& [sp, m] : o.stream_metadata) {
        metas[i].push_back({sp.c_str(), m.language.c_str(), strs(m.disposition), dict(m.tags)});
      }
      zar_clipvm_output c{};
      c.path = o.path.c_str();
      c.map = strs(o.map);
      c.video_codec = o.video_codec.c_str();
      c.audio_codec = o.audio_codec.c_str();
      c.subtitle_codec = o.subtitle_codec.c_str();
      c.options = dict(o.options);
      c.video_options = dict(o.video_options);
      c.audio_options = dict(o.audio_options);
      c.subtitle_options = dict(o.subtitle_options);
      c.bitstream_filters = dict(o.bitstream_filters);
      c.duration = o.duration;
      c.end = o.end;
      c.copy_ts = o.copy_ts;
      c.format = o.format.c_str();
      c.format_options = dict(o.format_options);
      c.metadata = dict(o.metadata);
      c.chapters = o.chapters.c_str();
      c.stream_metadata = metas[i].data();
      c.n_stream_metadata = metas[i].size();
      outputs.push_back(c);
    }
    return zar_clipvm_job{inputs.data(), inputs.size(), spec.filter.c_str(), outputs.data(), outputs.size()};
  }
};

StringMap mapOf(zar_clipvm_dict d) {
  StringMap m;
  for (size_t i = 0; i < d.n; ++i) m[d.items[i].key] = d.items[i].value;
  return m;
}

std::vector<std::string> listOf(zar_clipvm_strs s) { return {s.items, s.items + s.n}; }

void sinkFormat(void* o, const char* name, double duration, double start, zar_clipvm_dict tags) {
  auto* r = static_cast<probeInputReply*>(o);
  r->format = name;
  r->duration_sec = duration;
  r->start_sec = start;
  r->tags = mapOf(tags);
}

void sinkStream(void* o, const zar_clipvm_probe_stream* s) {
  static_cast<probeInputReply*>(o)->streams.push_back(probeStream{s->index, s->type, s->codec, s->width, s->height,
                                                                  s->sample_rate, s->channels, s->language,
                                                                  listOf(s->disposition), mapOf(s->tags)});
}

void sinkChapter(void* o, double start, double end, const char* title) {
  static_cast<probeInputReply*>(o)->chapters.push_back(probeChapter{start, end, title});
}

class nativeBackend final : public Backend {
 public:
  explicit nativeBackend(const zar_clipvm_native* api) : api_(api) {}

  Status Close(const base::Context&) override { return {}; }

  zar::Result<Result> Invoke(const base::Context& ctx, const Tree& tree,
                             const std::vector<std::string>& args) override {
    if (args.size() != 1) return Result{1, "", "ffmpeg: expected one job text argument\n"};
    jobSpec spec;
    if (Status st = json::Decode(args[0], spec); !st) {
      return Result{1, "", "ffmpeg: job text: " + st.error().Message() + "\n"};
    }
    if (spec.op == "version") {
      auto text = json::Encode(engineVocab{kVocabVersion, api_->version()});
      if (!text) return Fail(errnote::Wrap(text.error(), "clipvm: invocation failed"));
      return Result{0, *text, ""};
    }
    jobIO io(tree, ctx);
    zar_clipvm_io table = io.table();
    cJob c;
    int status = ZAR_CLIPVM_FAILED;
    std::string out;
    if (spec.op == "probe") {
      probeReply reply;
      status = ZAR_CLIPVM_OK;
      for (const jobInput& in : spec.inputs) {
        probeInputReply r;
        zar_clipvm_probe_sink sink{&r, sinkFormat, sinkStream, sinkChapter};
        zar_clipvm_input cin = c.input(in);
        char err[512] = {0};
        int rc = api_->probe(&cin, &table, &sink, err, sizeof err);
        if (rc == ZAR_CLIPVM_STOPPED) {
          status = rc;
          break;
        }
        if (rc != ZAR_CLIPVM_OK) r = probeInputReply{.error = err[0] ? err : "probe failed"};
        reply.inputs.push_back(std::move(r));
      }
      if (status == ZAR_CLIPVM_OK) {
        auto text = json::Encode(reply);
        if (!text) return Fail(errnote::Wrap(text.error(), "clipvm: invocation failed"));
        out = *text;
      }
    } else if (spec.op == "process") {
      zar_clipvm_job job = c.build(spec);
      status = api_->process(&job, &table);
    } else {
      io.Stderr() += "ffmpeg: unknown op \"" + spec.op + "\"\n";
    }
    if (status == ZAR_CLIPVM_STOPPED) {
      if (ctx.Done()) {
        Status st = ctx.Err();
        return Fail(errnote::Wrap(st ? Error(base::ErrCanceled) : st.error(), "clipvm: invocation aborted"));
      }
      return Fail(errnote::New("clipvm: invocation failed: the engine stopped"));
    }
    return Result{status, std::move(out), std::move(io.Stderr())};
  }

 private:
  const zar_clipvm_native* api_;
};

}  // namespace

zar::Result<std::unique_ptr<Backend>> newNativeBackend(const config&) {
  const auto& api = native();
  if (!api) return Fail(errnote::Wrap(api.error(), "clipvm: load native engine"));
  return std::unique_ptr<Backend>(new nativeBackend(*api));
}

}  // namespace zar::clipvm
