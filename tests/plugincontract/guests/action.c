// Action results: "run" answers {"ok":true,"blob":<length of input blob 1, or -1>};
// "slow" does the same after a busy loop; "job" asks for a background job; "null" has a
// null output; "wrongschema", "nooutput" and "notjson" break the result envelope.
#include "zar_guest.h"

static int32_t emit(const char* s) { return output_set(s, (int32_t)strlen(s)); }

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)in; (void)in_len;
  if (op_is(op, op_len, "job")) {
    emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.job-submit/v1\",\"kind\":\"demo\"}}");
    return 0;
  }
  if (op_is(op, op_len, "null")) return emit("{\"schema\":\"zar.plugin.result/v1\",\"output\":null}"), 0;
  if (op_is(op, op_len, "wrongschema")) return emit("{\"schema\":\"zar.plugin.result/v2\",\"output\":{}}"), 0;
  if (op_is(op, op_len, "nooutput")) return emit("{\"schema\":\"zar.plugin.result/v1\"}"), 0;
  if (op_is(op, op_len, "notjson")) return emit("[1,2]"), 0;
  if (op_is(op, op_len, "slow")) {
    volatile int64_t x = 0;
    for (int64_t i = 0; i < 1000000; i++) x += i;
  }
  struct text t = {0};
  put(&t, "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"ok\":true,\"blob\":");
  int64_t len = blob_len(1);
  put_num(&t, len < 0 ? -1 : len);
  put(&t, "}}");
  output_set(t.buf, t.len);
  return 0;
}
