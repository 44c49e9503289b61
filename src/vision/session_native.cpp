// The sessions of the native runner: each reads the framed requests one after another,
// runs them through the module's table on the session's thread and answers each with
// one reply, as a guest would. A request that cannot be served ends the session with
// its reason on the error stream.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "base/dynlib.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "vision/framing.h"
#include "vision/native.h"

namespace zar::vision {

namespace {

Result<const zar_vision_native*> openTable(const std::string& path) {
  Result<base::DynLib> lib = base::DynLib::Open(path);
  if (!lib) return Fail(Errorf("vision engine unavailable: %v", lib.error()));
  const zar_vision_native* (*entry)(void) = nullptr;
  if (Status st = lib->Bind(entry, ZAR_VISION_NATIVE_ENTRY); !st) {
    return Fail(Errorf("vision engine unavailable: %v", st.error()));
  }
  const zar_vision_native* api = entry();
  if (!api || api->abi != ZAR_VISION_NATIVE_ABI) {
    return Fail(Sprintf("vision engine unavailable: %s: interface %d, want %d", path, api ? int(api->abi) : 0,
                        ZAR_VISION_NATIVE_ABI));
  }
  return api;
}

Result<std::string> besideExecutable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Errorf("vision engine unavailable: %w", base::OsErr("readlink", "/proc/self/exe", errno)));
  buf.resize(static_cast<size_t>(n));
  return buf.substr(0, buf.rfind('/')) + "/" ZAR_VISION_NATIVE_FILE;
}

// A model of the module, dropped with its holder.
struct loadedModel {
  const zar_vision_native* api = nullptr;
  zar_onnx_model* model = nullptr;
  std::string name;
  loadedModel() = default;
  loadedModel(const loadedModel&) = delete;
  loadedModel& operator=(const loadedModel&) = delete;
  ~loadedModel() {
    if (model) api->drop(model);
  }
};

struct stopState {
  const wasm::StopFn* fn;
  std::optional<Error> why;
};

int stopNow(void* opaque) {
  auto* s = static_cast<stopState*>(opaque);
  if (!s->why && *s->fn) s->why = (*s->fn)();
  return s->why ? 1 : 0;
}

struct replySink {
  std::vector<float> values;
  std::optional<Error> err;
};

template <class T>
void widen(const void* data, size_t n, std::vector<float>& out) {
  const T* p = static_cast<const T*>(data);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
}

int takeOutput(void* opaque, const zar_onnx_tensor* t) {
  auto* s = static_cast<replySink*>(opaque);
  uint64_t n = 1;
  for (uint32_t i = 0; i < t->rank; ++i) {
    uint64_t d = static_cast<uint64_t>(t->dims[i]);
    if (d != 0 && n > static_cast<uint64_t>(kMaxElements) / d + 1) {
      n = static_cast<uint64_t>(kMaxElements) + 1;
      break;
    }
    n *= d;
  }
  if (n > static_cast<uint64_t>(kMaxElements)) {
    s->err = Errorf("output %s has more than %d values", t->name, kMaxElements);
    return 0;
  }
  if (n == 0) {
    s->err = Errorf("output %s is empty", t->name);
    return 0;
  }
  s->values.resize(n);
  switch (t->type) {
    case ZAR_ONNX_FLOAT:
      widen<float>(t->data, n, s->values);
      break;
    case ZAR_ONNX_INT64:
      widen<int64_t>(t->data, n, s->values);
      break;
    case ZAR_ONNX_INT32:
      widen<int32_t>(t->data, n, s->values);
      break;
    case ZAR_ONNX_BOOL:
      widen<uint8_t>(t->data, n, s->values);
      break;
    default:
      s->err = Errorf("output %s has elements of type %d", t->name, t->type);
      return 0;
  }
  return 1;
}

class NativeSessions : public Runner {
 public:
  explicit NativeSessions(const zar_vision_native* api) : api_(api) {}

  Status Run(SessionIO io) override {
    loadedModel current;
    current.api = api_;
    while (true) {
      Result<std::optional<Request>> req = readRequest(*io.In, io.Stop);
      if (!req) return fail(io, req.error());
      if (!*req) return {};
      Result<std::vector<float>> values = serve(io, current, **req);
      if (!values) return fail(io, values.error());
      if (Status st = writeResponse(*io.Out, *values, io.Stop); !st) return fail(io, st.error());
    }
  }

  Status Close() override { return {}; }

 private:
  // Says why on the session's error stream, then ends it.
  static Status fail(SessionIO& io, const Error& why) {
    std::string text = why.Message();
    (void)io.Err->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {});
    if (io.Stop) {
      if (std::optional<Error> stopped = io.Stop()) return Fail(*stopped);
    }
    return Fail("onnx: request not served");
  }

  Result<std::vector<float>> serve(SessionIO& io, loadedModel& current, Request& req) {
    if (!current.model || current.name != req.Model) {
      if (current.model) api_->drop(current.model);
      current.model = nullptr;
      // The name has passed validModelName: one file inside the model folder.
      std::string bytes = ZAR_TRY(base::ReadFileLimited(base::Join(io.Dir, req.Model), kMaxModelBytes));
      char err[512] = {0};
      current.model = api_->load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), err, sizeof err);
      if (!current.model) return Fail(Errorf("%s: %s", req.Model, err));
      current.name = req.Model;
    }
    zar_onnx_model* m = current.model;
    if (req.Inputs.size() == 1 && req.Inputs[0].Name.empty()) {
      size_t n = api_->input_count(m);
      if (n != 1) return Fail(Errorf("%s has %d inputs; a single-tensor request feeds one", req.Model, n));
      req.Inputs[0].Name = api_->input_name(m, 0);
    }
    std::string output = req.Output;
    if (output.empty()) {
      if (api_->output_count(m) == 0) return Fail(Errorf("%s has no outputs", req.Model));
      output = api_->output_name(m, 0);
    }
    std::vector<std::vector<int64_t>> dims(req.Inputs.size());
    std::vector<zar_onnx_tensor> in(req.Inputs.size());
    for (size_t i = 0; i < req.Inputs.size(); ++i) {
      const Tensor& t = req.Inputs[i];
      dims[i] = t.Shape;
      in[i] = zar_onnx_tensor{t.Name.c_str(), t.IsInt64 ? ZAR_ONNX_INT64 : ZAR_ONNX_FLOAT,
                              static_cast<uint32_t>(dims[i].size()), dims[i].data(),
                              t.IsInt64 ? static_cast<const void*>(t.I64.data()) : t.F32.data()};
    }
    const char* outputs[] = {output.c_str()};
    stopState stop{&io.Stop, std::nullopt};
    replySink sink;
    char err[512] = {0};
    int ok = api_->run(m, in.data(), in.size(), outputs, 1, kRunnerMemoryBytes, takeOutput, &sink, stopNow, &stop,
                       err, sizeof err);
    if (stop.why) return Fail(*stop.why);
    if (sink.err) return Fail(*sink.err);
    if (!ok) return Fail(Errorf("%s: %s", req.Model, err));
    return std::move(sink.values);
  }

  const zar_vision_native* api_;
};

}  // namespace

Result<const zar_vision_native*> NativeTable(const std::string& module_path) {
  if (!module_path.empty()) return openTable(module_path);
  static const Result<const zar_vision_native*> api = []() -> Result<const zar_vision_native*> {
    std::string path = ZAR_TRY(besideExecutable());
    return openTable(path);
  }();
  return api;
}

Result<std::shared_ptr<Runner>> NativeRunner(const std::string& module_path) {
  const zar_vision_native* api = ZAR_TRY(NativeTable(module_path));
  return std::shared_ptr<Runner>(std::make_shared<NativeSessions>(api));
}

}  // namespace zar::vision
