// The FFmpeg driver: runs FFmpeg jobs, described as JSON job texts
// (vocabulary 10), over a caller's file tree. A Runtime owns one engine (a WASI build
// of FFmpeg compiled once, or the native FFmpeg libraries standing in for the
// built-in build), runs one job at a time in a fresh instance with its own file
// system (clipvm/vfs), captured standard streams and a deadline, and refuses at
// creation an engine whose job vocabulary is older than 10. Every error it returns is
// an errnote value whose message begins with "clipvm: ".
// A Runtime may be used from any number of threads; jobs are admitted one at a time
// in the order in which they began to wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zar::wasm {
class FileSystem;
}  // namespace zar::wasm

namespace zar::clipvm {

// The job vocabulary this library writes and the oldest an engine may speak.
inline constexpr int kVocabVersion = 10;

// The file tree of one job: its inputs are read from it and its outputs are written into it.
using Tree = std::shared_ptr<wasm::FileSystem>;

// What one run of the engine gave back.
struct Result {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

struct Seek {
  double Start = 0;  // seconds
  std::string Mode;  // "fast" or "accurate"
};

struct Input {
  std::string Path;
  std::vector<std::string> Concat;
  std::optional<clipvm::Seek> Seek;
  std::string Format;
  std::map<std::string, std::string> Options;
};

struct StreamMeta {
  std::string Language;
  std::vector<std::string> Disposition;
  std::map<std::string, std::string> Tags;
};

struct Output {
  std::string Path;
  std::vector<std::string> Map;
  std::string VideoCodec;
  std::string AudioCodec;
  std::map<std::string, std::string> Options;
  std::map<std::string, std::string> VideoOptions;
  std::map<std::string, std::string> AudioOptions;
  std::map<std::string, std::string> SubtitleOptions;
  std::string SubtitleCodec;
  std::map<std::string, std::string> BitstreamFilters;
  double Duration = 0;  // seconds
  double End = 0;       // seconds
  bool CopyTS = false;
  std::string Format;
  std::map<std::string, std::string> FormatOptions;
  std::map<std::string, std::string> Metadata;
  std::string Chapters;
  std::map<std::string, StreamMeta> StreamMetadata;
};

// One processing job: inputs numbered from 0, a filter graph, outputs.
struct Command {
  std::vector<Input> Inputs;
  std::string Filter;
  std::vector<Output> Outputs;
};

struct ProbeStream {
  int64_t Index = 0;
  std::string Type;  // "video", "audio", "subtitle", "data", "attachment"
  std::string Codec;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  std::string Language;
  std::vector<std::string> Disposition;
  std::map<std::string, std::string> Tags;
};

struct Chapter {
  double Start = 0;
  double End = 0;
  std::string Title;
};

struct ProbeResult {
  std::string Format;
  double DurationSec = 0;
  double StartSec = 0;
  std::vector<ProbeStream> Streams;
  std::map<std::string, std::string> Tags;
  std::vector<Chapter> Chapters;
};

// The no-module error of New, kind "clipvm.no_module", compared by identity.
const Error& ErrNoModule();
// What a run that ended while it waited for the run slot unwraps to (kind
// "clipvm.queued"), beside the context's error: callers tell a job that never got the
// engine from one that failed on it.
const Error& ErrQueued();

struct config;
// Changes the configuration of New; options apply in order and the first error ends New.
using Option = std::function<Status(config&)>;

// The engine module's bytes (a WASI command speaking vocabulary 10 or later).
Option WithModuleBytes(std::vector<uint8_t> module);
// Bytes of memory one engine instance may use; 0 or less leaves the runtime's limit.
Option WithMemoryLimit(int64_t bytes);
// The deadline of a run whose context has none; 0 or less means none.
Option WithTimeout(std::chrono::nanoseconds timeout);
// A folder for the WebAssembly runtime's compilation cache.
Option WithCompilationCache(std::string dir);
// Runs jobs on the FFmpeg libraries of the system (loaded on first use from the
// module beside the executable) in place of a WebAssembly engine; a module given with
// WithModuleBytes takes precedence.
Option WithNativeEngine();

// The "process" job of cmd as compact JSON, or its validation error.
zar::Result<std::string> JobSpec(const Command& cmd);

class Backend;

class Runtime {
 public:
  // Builds the configuration and the engine and checks the engine's vocabulary; ctx
  // bounds the compilation and the version query only.
  static zar::Result<std::shared_ptr<Runtime>> New(const base::Context& ctx, std::vector<Option> options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the engine once with args after the program name. A non-zero exit code is
  // not an error.
  zar::Result<Result> Run(const base::Context& ctx, const Tree& tree, const std::vector<std::string>& args);
  // JobSpec of cmd, then Run with that text as the only argument.
  zar::Result<Result> RunJob(const base::Context& ctx, const Tree& tree, const Command& cmd);
  // One "probe" job for in (its Concat and Seek are not sent).
  zar::Result<ProbeResult> ProbeInput(const base::Context& ctx, const Tree& tree, const Input& in);
  // Waits for the job in flight, then closes the engine for good; a second Close
  // closes it again.
  Status Close(const base::Context& ctx);

 private:
  Runtime(std::unique_ptr<Backend> backend, std::chrono::nanoseconds timeout);
  Status preflightVocab(const base::Context& ctx);

  // The run slot: one holder at a time, waiters admitted in arrival order.
  class Slot {
   public:
    // Takes the slot, or fails with the context's error when ctx ends first.
    Status Acquire(const base::Context& ctx);
    void Release();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint64_t> waiting_;  // tickets in arrival order; the front goes next
    uint64_t next_ticket_ = 0;
    bool held_ = false;
  };

  std::unique_ptr<Backend> backend_;
  Slot slot_;
  std::mutex mu_;  // guards closed_ only
  bool closed_ = false;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace zar::clipvm
