// Sends its input as a host request and outputs {"codes":[...],"answer":<answer>}: the
// response length and read results around the response's edges, then the answer.
#include "zar_guest.h"

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  (void)op; (void)op_len;
  int64_t r[8];
  int n = 0;
  int64_t h = host_call(in, in_len);
  r[n++] = h;
  int32_t len = host_response_len(h);
  r[n++] = len;
  char* answer = malloc(len > 0 ? (size_t)len : 1);
  r[n++] = host_response_read(h, answer, len - 1);
  r[n++] = host_response_read(h, answer, len);
  r[n++] = host_response_read(h, answer, len);
  r[n++] = host_response_drop(h);
  r[n++] = host_response_len(h);
  struct text t = {0};
  put(&t, "{\"codes\":");
  put_list(&t, r, n);
  put(&t, ",\"answer\":");
  if (len > 0 && (size_t)len < sizeof t.buf - (size_t)t.len - 2) {
    memcpy(t.buf + t.len, answer, (size_t)len);
    t.len += len;
  } else {
    put(&t, "null");
  }
  put(&t, "}");
  output_set(t.buf, t.len);
  return 0;
}
