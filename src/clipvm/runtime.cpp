#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/json.h"
#include "clipvm/backend.h"
#include "clipvm/clipvm.h"
#include "clipvm/jobspec.h"
#include "errnote/errnote.h"
#include "wasm/fs.h"

namespace zar::clipvm {

const Error& ErrNoModule() {
  static const Error err = errnote::Sentinel(
      "clipvm: no wasm module configured (use WithModuleRelease, WithModuleURL, WithModuleFile, WithModuleBytes, or "
      "WithModuleFS)",
      "clipvm.no_module");
  return err;
}

const Error& ErrQueued() {
  static const Error err = errnote::Sentinel("clipvm: run: cancelled while queued", "clipvm.queued");
  return err;
}

Option WithModuleBytes(std::vector<uint8_t> module) {
  return [module = std::move(module)](config& c) -> Status {
    c.module = module;
    return {};
  };
}

Option WithMemoryLimit(int64_t bytes) {
  return [bytes](config& c) -> Status {
    c.memoryLimitBytes = bytes;
    return {};
  };
}

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](config& c) -> Status {
    c.timeout = timeout;
    return {};
  };
}

Option WithCompilationCache(std::string dir) {
  return [dir = std::move(dir)](config& c) -> Status {
    c.cache = dir;
    return {};
  };
}

Option WithNativeEngine() {
  return [](config& c) -> Status {
    c.native = true;
    return {};
  };
}

zar::Result<config> resolveConfig(const std::vector<Option>& options) {
  config c;
  for (const Option& o : options) {
    if (!o) continue;
    ZAR_CHECK(o(c));
  }
  if (c.module.empty() && !c.native) return Fail(ErrNoModule());
  return c;
}

jobInput toJobInput(const Input& in, bool withSeekAndConcat) {
  jobInput j;
  j.path = in.Path;
  j.format = in.Format;
  j.options = in.Options;
  if (withSeekAndConcat) {
    j.concat = in.Concat;
    if (in.Seek) j.seek = jobSeek{in.Seek->Start, in.Seek->Mode};
  }
  return j;
}

namespace {

// The input number a stream entry such as "1:a" names, when its text before the
// first ':' is a plain decimal number.
std::optional<size_t> entryInput(const std::string& entry) {
  size_t colon = entry.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  size_t n = 0;
  auto [p, ec] = std::from_chars(entry.data(), entry.data() + colon, n);
  if (ec != std::errc() || p != entry.data() + colon) return std::nullopt;
  return n;
}

Status validate(const Command& cmd) {
  for (const Output& o : cmd.Outputs) {
    if (o.Duration < 0 || o.End < 0) {
      return Fail(errnote::Errorf("clipvm: output %q: Duration and End must be non-negative", o.Path));
    }
    if (o.Duration > 0 && o.End > 0) {
      return Fail(errnote::Errorf("clipvm: output %q: Duration and End are mutually exclusive", o.Path));
    }
    for (const std::string& entry : o.Map) {
      if (entry.starts_with("[") || entry.find(':') == std::string::npos) continue;
      std::optional<size_t> n = entryInput(entry);
      if (!n || *n >= cmd.Inputs.size()) continue;
      const Input& in = cmd.Inputs[*n];
      if (in.Seek && in.Seek->Mode == "accurate") {
        return Fail(errnote::Errorf(
            "clipvm: output %q maps copied stream %q from an accurate-seek input (copy cuts on keyframes; use SeekFast)",
            o.Path, entry));
      }
    }
  }
  return {};
}

jobOutput toJobOutput(const Output& o) {
  jobOutput j;
  j.path = o.Path;
  j.map = o.Map;
  j.video_codec = o.VideoCodec;
  j.audio_codec = o.AudioCodec;
  j.subtitle_codec = o.SubtitleCodec;
  j.options = o.Options;
  j.video_options = o.VideoOptions;
  j.audio_options = o.AudioOptions;
  j.subtitle_options = o.SubtitleOptions;
  j.bitstream_filters = o.BitstreamFilters;
  j.duration = o.Duration;
  j.end = o.End;
  j.copy_ts = o.CopyTS;
  j.format = o.Format;
  j.format_options = o.FormatOptions;
  j.metadata = o.Metadata;
  j.chapters = o.Chapters;
  for (const auto& [spec, m] : o.StreamMetadata) j.stream_metadata[spec] = jobStreamMeta{m.Language, m.Disposition, m.Tags};
  return j;
}

Error contextError(const base::Context& ctx) {
  Status st = ctx.Err();
  return st ? Error(base::ErrCanceled) : st.error();
}

// The last n bytes of s, all of it when shorter.
std::string tail(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

constexpr size_t kProbeStderrTail = 1500;

}  // namespace

zar::Result<std::string> JobSpec(const Command& cmd) {
  ZAR_CHECK(validate(cmd));
  jobSpec spec;
  spec.op = "process";
  spec.version = kVocabVersion;
  for (const Input& in : cmd.Inputs) spec.inputs.push_back(toJobInput(in, true));
  spec.filter = cmd.Filter;
  for (const Output& o : cmd.Outputs) spec.outputs.push_back(toJobOutput(o));
  auto text = json::Encode(spec);
  if (!text) return Fail(errnote::Wrap(text.error(), "clipvm: marshal job spec"));
  return *text;
}

zar::Result<std::string> versionQuery() {
  jobSpec q;
  q.op = "version";
  q.version = 0;
  return json::Encode(q);
}

// Only a clean exit with a decodable reply is judged: an engine too old to know the
// version query fails it in some other way, and a missing or 0 version reads as
// "unknown", which passes.
Status interpretVocabReply(const Result& reply) {
  if (reply.ExitCode != 0) return {};
  engineVocab v;
  if (!json::Decode(reply.Stdout, v)) return {};
  if (v.vocab_version != 0 && v.vocab_version < kVocabVersion) {
    return Fail(errnote::Errorf(
        "clipvm: ffmpeg-wasi engine vocabulary v%d is older than this clipvm requires (v%d); upgrade the module",
        v.vocab_version, kVocabVersion));
  }
  return {};
}

Status Runtime::Slot::Acquire(const base::Context& ctx) {
  // The context is never consulted under mu_: ending it runs its callbacks, the one
  // below included, which takes mu_.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  base::DoneRegistration reg;  // dropped after the lock below is released
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  lock.unlock();
  reg = ctx.OnDone([this, ended] {
    ended->store(true);
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return (!held_ && waiting_.front() == ticket) || ended->load(); });
  if (!ended->load()) {
    waiting_.pop_front();
    held_ = true;
    return {};
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  cv_.notify_all();  // the next in line may now be at the front
  lock.unlock();
  return Fail(contextError(ctx));
}

void Runtime::Slot::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

Runtime::Runtime(std::unique_ptr<Backend> backend, std::chrono::nanoseconds timeout)
    : backend_(std::move(backend)), timeout_(timeout) {}

Runtime::~Runtime() = default;

zar::Result<std::shared_ptr<Runtime>> Runtime::New(const base::Context& ctx, std::vector<Option> options) {
  config cfg = ZAR_TRY(resolveConfig(options));
  std::unique_ptr<Backend> backend =
      ZAR_TRY(cfg.module.empty() ? newNativeBackend(cfg) : newWASMBackend(ctx, cfg));
  std::shared_ptr<Runtime> rt(new Runtime(std::move(backend), cfg.timeout));
  if (Status st = rt->preflightVocab(ctx); !st) {
    (void)rt->Close(base::Context::Background());
    return Fail(st.error());
  }
  return rt;
}

Status Runtime::preflightVocab(const base::Context& ctx) {
  auto query = versionQuery();
  if (!query) return Fail(errnote::Wrap(query.error(), "clipvm: marshal version query"));
  Result reply = ZAR_TRY(backend_->Invoke(ctx, std::make_shared<wasm::MemFs>(), {*query}));
  return interpretVocabReply(reply);
}

zar::Result<Result> Runtime::Run(const base::Context& ctx, const Tree& tree, const std::vector<std::string>& args) {
  if (Status st = slot_.Acquire(ctx); !st) return Fail(errnote::Errorf("%w: %w", ErrQueued(), st.error()));
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      slot_.Release();
      return Fail(errnote::New("clipvm: run on a closed runtime"));
    }
  }
  // The runtime's own deadline starts now, so time spent queued does not count; a
  // caller's deadline is kept as it is, longer or shorter.
  base::Context run = ctx;
  base::CancelFunc cancel;
  if (!ctx.Deadline() && timeout_.count() > 0) {
    auto c = base::WithTimeout(ctx, timeout_);
    run = c.ctx;
    cancel = c.cancel;
  }
  zar::Result<Result> r = backend_->Invoke(run, tree, args);
  if (cancel) cancel();
  slot_.Release();
  return r;
}

zar::Result<Result> Runtime::RunJob(const base::Context& ctx, const Tree& tree, const Command& cmd) {
  std::string spec = ZAR_TRY(JobSpec(cmd));
  return Run(ctx, tree, {spec});
}

zar::Result<ProbeResult> Runtime::ProbeInput(const base::Context& ctx, const Tree& tree, const Input& in) {
  jobSpec spec;
  spec.op = "probe";
  spec.version = kVocabVersion;
  spec.inputs.push_back(toJobInput(in, false));
  auto text = json::Encode(spec);
  if (!text) return Fail(errnote::Wrap(text.error(), "clipvm: marshal probe spec"));
  Result r = ZAR_TRY(Run(ctx, tree, {*text}));
  if (r.ExitCode != 0) return Fail(errnote::Errorf("clipvm: probe %q: %s", in.Path, tail(r.Stderr, kProbeStderrTail)));
  probeReply reply;
  if (Status st = json::Decode(r.Stdout, reply); !st) {
    return Fail(*errnote::Wrapf(st.error(), "clipvm: probe %q: parse engine output", in.Path));
  }
  if (reply.inputs.empty()) return Fail(errnote::Errorf("clipvm: probe %q: no input in engine output", in.Path));
  const probeInputReply& first = reply.inputs.front();
  if (!first.error.empty()) return Fail(errnote::Errorf("clipvm: probe %q: %s", in.Path, first.error));
  ProbeResult out;
  out.Format = first.format;
  out.DurationSec = first.duration_sec;
  out.StartSec = first.start_sec;
  out.Tags = first.tags;
  for (const probeStream& s : first.streams) {
    out.Streams.push_back(ProbeStream{s.index, s.type, s.codec, s.width, s.height, s.sample_rate, s.channels,
                                      s.language, s.disposition, s.tags});
  }
  for (const probeChapter& c : first.chapters) out.Chapters.push_back(Chapter{c.start, c.end, c.title});
  return out;
}

Status Runtime::Close(const base::Context& ctx) {
  if (Status st = slot_.Acquire(ctx); !st) {
    return Fail(errnote::Wrap(st.error(), "clipvm: close: cancelled waiting for an in-flight run"));
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Status st = backend_->Close(ctx);
  slot_.Release();
  if (!st) return Fail(errnote::Wrap(st.error(), "clipvm: close runtime"));
  return {};
}

}  // namespace zar::clipvm
