// A service guest. An entry point beginning with "rec" keeps the call envelope it was
// given as the plugin.state record "c-<callId>-<entry point>" (the bytes in base64) and
// acknowledges (an entry point beginning with "ev" the same, acknowledged as an event
// handler); one beginning with "gate" does the same, then waits until the record
// "gate" exists before it acknowledges, so a test decides how long the call lasts; "big"
// and "big1" answer a result of exactly 8 MiB and one byte more. Any other entry point
// fails with a problem.
#include "zar_guest.h"
#include "guest_buf.h"

static void add_base64(struct buf* b, const char* s, int32_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int32_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)(unsigned char)s[i] << 16;
    if (i + 1 < n) v |= (uint32_t)(unsigned char)s[i + 1] << 8;
    if (i + 2 < n) v |= (uint32_t)(unsigned char)s[i + 2];
    char out[4] = {abc[(v >> 18) & 63], abc[(v >> 12) & 63], i + 1 < n ? abc[(v >> 6) & 63] : '=',
                   i + 2 < n ? abc[v & 63] : '='};
    add(b, out, 4);
  }
}


// Sends one plugin.state request and reports whether its answer holds want.
static int state_call(const char* operation, struct buf* input, const char* want) {
  struct buf req = {0};
  adds(&req, "{\"schema\":\"zar.plugin.host.request/v1\",\"callId\":\"CALL-1\",\"capability\":\"plugin.state\","
             "\"operation\":\"");
  adds(&req, operation);
  adds(&req, "\",\"input\":");
  add(&req, input->p, input->len);
  adds(&req, "}");
  int64_t h = host_call(req.p, req.len);
  free(req.p);
  int32_t len = host_response_len(h);
  int found = 0;
  if (len > 0) {
    char* answer = malloc((size_t)len);
    int32_t got = host_response_read(h, answer, len);
    found = got > 0 && find(answer, got, want) != 0;
    free(answer);
  }
  host_response_drop(h);
  return found;
}

static int starts(const char* op, int32_t op_len, const char* prefix) {
  int32_t n = (int32_t)strlen(prefix);
  return op_len >= n && memcmp(op, prefix, (size_t)n) == 0;
}

static void record(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  const char* id = find(in, in_len, "\"callId\":\"");
  if (!id) return;
  id += 10;
  const char* end = id;
  while (end < in + in_len && *end != '"') end++;
  struct buf put = {0};
  adds(&put, "{\"key\":\"c-");
  add(&put, id, (int32_t)(end - id));
  adds(&put, "-");
  add(&put, op, op_len);
  adds(&put, "\",\"media_type\":\"application/json\",\"bytes\":\"");
  add_base64(&put, in, in_len);
  adds(&put, "\"}");
  state_call("put", &put, "\"etag\"");
  free(put.p);
}

static const char kAck[] =
    "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.service-result/v1\",\"status\":\"ok\"}}";

static const char kEventAck[] =
    "{\"schema\":\"zar.plugin.result/v1\",\"output\":{\"schema\":\"zar.plugin.event-result/v1\"}}";

static void answer_padded(int32_t size) {
  char* out = malloc((size_t)size);
  int32_t n = (int32_t)strlen(kAck);
  memcpy(out, kAck, (size_t)n);
  memset(out + n, ' ', (size_t)(size - n));
  output_set(out, size);
  free(out);
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  if (starts(op, op_len, "rec")) {
    record(op, op_len, in, in_len);
  } else if (starts(op, op_len, "ev")) {
    record(op, op_len, in, in_len);
    output_set(kEventAck, (int32_t)strlen(kEventAck));
    return 0;
  } else if (starts(op, op_len, "gate")) {
    record(op, op_len, in, in_len);
    struct buf get = {0};
    adds(&get, "{\"key\":\"gate\"}");
    // Bounded, so a test that never opens the gate still ends, by the invoke deadline at
    // the latest.
    for (int i = 0; i < 2000000 && !state_call("get", &get, "\"etag\""); i++) {
    }
    free(get.p);
  } else if (op_is(op, op_len, "big")) {
    answer_padded(8388608);
    return 0;
  } else if (op_is(op, op_len, "big1")) {
    answer_padded(8388609);
    return 0;
  } else {
    return problem_set(op, op_len);
  }
  output_set(kAck, (int32_t)strlen(kAck));
  return 0;
}
