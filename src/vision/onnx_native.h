// Package-private: the boundary between the vision engine's native sessions and the
// loadable module that holds the ONNX runner (libonnx's protobuf classes, protobuf and
// OpenBLAS). The module sits beside the executable and is loaded on the first
// inference, so a process that never infers maps none of those libraries. Only plain C
// data crosses: the module links nothing of ours, and the session turns every answer
// back into its own values.
// Thread safety: load may be called from any thread; a model and its plans are used by
// one thread at a time, different models are independent.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The module's file name in the executable's folder, and the one symbol it exports.
#define ZAR_VISION_NATIVE_FILE "zar_vision_native.so"
#define ZAR_VISION_NATIVE_ENTRY "zar_vision_native_v1"
// Bumped whenever the table below changes shape, so a stale module is refused.
#define ZAR_VISION_NATIVE_ABI 2

extern "C" {

// Element types, numbered as the model format numbers them.
enum zar_onnx_type {
  ZAR_ONNX_FLOAT = 1,
  ZAR_ONNX_INT32 = 6,
  ZAR_ONNX_INT64 = 7,
  ZAR_ONNX_BOOL = 9,  // one byte per element, 0 or 1
};

// A tensor lent across the boundary for the length of one call: rank dimensions and
// the product of them elements of type, rows packed, last dimension fastest.
typedef struct zar_onnx_tensor {
  const char* name;
  int32_t type;
  uint32_t rank;
  const int64_t* dims;
  const void* data;
} zar_onnx_tensor;

typedef struct zar_onnx_model zar_onnx_model;

// Receives one output of a run; the tensor lives until the function returns. Answers
// 1 to go on, 0 to stop the run. It must not throw.
typedef int (*zar_onnx_output_sink)(void* opaque, const zar_onnx_tensor* t);
// Answers 1 when the run must stop now (asked between nodes). It must not throw.
typedef int (*zar_onnx_stop_fn)(void* opaque);

struct zar_vision_native {
  uint32_t abi;  // ZAR_VISION_NATIVE_ABI of the module's build
  // Parses and checks the model held in data[0, size) (read whole; nothing else is ever
  // opened); null with the reason in err (NUL-terminated) when it cannot be run.
  zar_onnx_model* (*load)(const uint8_t* data, size_t size, char* err, size_t err_len);
  void (*drop)(zar_onnx_model* m);
  // The graph's inputs that no initializer gives, in graph order.
  size_t (*input_count)(const zar_onnx_model* m);
  const char* (*input_name)(const zar_onnx_model* m, size_t i);
  // The graph's outputs, in graph order.
  size_t (*output_count)(const zar_onnx_model* m);
  const char* (*output_name)(const zar_onnx_model* m, size_t i);
  // Runs the nodes that outputs[0, n_outputs) need on inputs (extra ones ignored) and
  // hands each output to sink in the order asked. A run whose initializers and live
  // tensors would pass memory_limit bytes is refused before it starts. stop may be
  // null. 1 once every output went to sink; else 0 with the reason in err.
  int (*run)(zar_onnx_model* m, const zar_onnx_tensor* inputs, size_t n_inputs, const char* const* outputs,
             size_t n_outputs, uint64_t memory_limit, zar_onnx_output_sink sink, void* sink_opaque,
             zar_onnx_stop_fn stop, void* stop_opaque, char* err, size_t err_len);
  // 1 when the runner has op_type of the default domain at the given opset, else 0.
  int (*supports)(const char* op_type, int64_t opset);
  // The nodes whose kernels the model's last run executed (values fixed while planning
  // are never executed), so that pruning can be observed.
  uint64_t (*executed_nodes)(const zar_onnx_model* m);
};

// The module's table; a static object that lives as long as the module stays loaded.
typedef const struct zar_vision_native* (*zar_vision_native_entry)(void);

}  // extern "C"
