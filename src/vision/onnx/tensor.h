// The runner's values: element types, shapes with checked sizes, tensors sharing
// their bytes, and the error value every step returns. The module links nothing of
// ours, so it keeps these small kinds of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vision/onnx_native.h"

namespace zar::vision::onnx {

// No message: it worked. Otherwise why not, in words for the user.
struct [[nodiscard]] Status {
  std::string msg;
  bool ok() const { return msg.empty(); }
  explicit operator bool() const { return ok(); }
};

inline Status Ok() { return {}; }
template <class... A>
Status Fail(A&&... parts) {
  std::string s;
  (s.append(std::forward<A>(parts)), ...);
  if (s.empty()) s = "failed";
  return Status{std::move(s)};
}

#define ONNX_CHECK(expr)                   \
  do {                                     \
    ::zar::vision::onnx::Status st_ = (expr); \
    if (!st_.ok()) return st_;             \
  } while (0)

enum class DType : int32_t {
  Float = ZAR_ONNX_FLOAT,
  Int32 = ZAR_ONNX_INT32,
  Int64 = ZAR_ONNX_INT64,
  Bool = ZAR_ONNX_BOOL,
};

// The element size of a type the runner has, or 0 for any other code.
inline size_t ElemSize(int32_t code) {
  switch (code) {
    case ZAR_ONNX_FLOAT:
    case ZAR_ONNX_INT32:
      return 4;
    case ZAR_ONNX_INT64:
      return 8;
    case ZAR_ONNX_BOOL:
      return 1;
    default:
      return 0;
  }
}
inline size_t ElemSize(DType t) { return ElemSize(static_cast<int32_t>(t)); }
std::string TypeName(int32_t code);
inline std::string TypeName(DType t) { return TypeName(static_cast<int32_t>(t)); }

using Dims = std::vector<int64_t>;

// Leaves elements as they are when a vector grows: every kernel writes all of its
// output, so zeroing first would only cost a pass over memory.
template <class T>
struct NoInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<uint8_t, NoInit<uint8_t>>;

// Buffers of finished values kept for the next values of their size, so that a run
// does not fault fresh pages in for every node. Owned by one model; used by one
// thread at a time.
struct BufferPool {
  std::multimap<size_t, std::shared_ptr<Bytes>> free;
  size_t held = 0;
  // What it may hold, so that a run's values and the pool stay within its budget.
  size_t cap = 0;
  // Takes b back when nothing else shares it and it fits under the cap.
  void give(std::shared_ptr<Bytes>&& b);
  // Lets go of buffers, largest first, until it holds at most cap.
  void trim(size_t cap);
};
// While it lives, Alloc on this thread draws from pool.
struct PoolScope {
  explicit PoolScope(BufferPool* pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
  BufferPool* previous;
};

// The largest element count of one tensor: its bytes must stay well inside size_t and
// far above any budget a run is given.
inline constexpr int64_t kMaxTensorElems = int64_t{1} << 36;

// The product of dims into *n; fails on a negative dimension or a product past
// kMaxTensorElems (checked before each multiplication, so it never overflows).
Status Count(const Dims& dims, int64_t* n);
std::string DimsText(const Dims& dims);

// A tensor: type, shape and bytes. Copies share the bytes (a reshape costs nothing);
// kernels write only into tensors they made.
struct Tensor {
  DType type = DType::Float;
  Dims dims;
  std::shared_ptr<Bytes> bytes;

  int64_t elems() const {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
  }
  size_t byteSize() const { return static_cast<size_t>(elems()) * ElemSize(type); }
  template <class T>
  T* data() {
    return reinterpret_cast<T*>(bytes->data());
  }
  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(bytes->data());
  }
};

// A tensor of type and dims whose bytes the caller fills; dims must have passed Count.
Tensor NewTensor(DType type, Dims dims);

// Reads element i of an integer tensor (int32 or int64) as int64.
inline int64_t IntAt(const Tensor& t, int64_t i) {
  if (t.type == DType::Int32) return t.data<int32_t>()[i];
  return t.data<int64_t>()[i];
}

// What planning knows of a value before the run: its type and shape, and its
// elements when they are fixed already (initializers, constants, shapes).
struct Meta {
  DType type = DType::Float;
  Dims dims;
  std::optional<Tensor> value;
};

}  // namespace zar::vision::onnx
