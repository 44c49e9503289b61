// The built-in vectors plugin: each operation of the engine's vector room, run for the
// caller through the host call of the capability that admits it ("project.vectors.read"
// for what only reads, "project.vectors.manage" for what changes an index, a model or
// labels). The plugin adds nothing of its own: the host checks the arguments, the
// caller's rights and the grants, and its answer or problem goes back as it came.
#include "guest.h"

static const char* const kRead[] = {"list", "search", "status", "models", "model-status", "similar", "related",
                                    "classify", "labels", "label-status", "clusters", "graph", "graph-status", 0};
static const char* const kManage[] = {"create", "delete", "build", "stop", "classify-apply", "label-start",
                                      "label-apply", "model-add", "model-remove", "graph-build", 0};

static int listed(const char* const* names, const char* op, int32_t n) {
  for (; *names; names++)
    if (op_is(op, n, *names)) return 1;
  return 0;
}

EXPORT(zar_invoke) int32_t zar_invoke(const char* op, int32_t op_len, const char* in, int32_t in_len) {
  const char* capability = listed(kRead, op, op_len)     ? "project.vectors.read"
                           : listed(kManage, op, op_len) ? "project.vectors.manage"
                                                         : 0;
  if (!capability) return fail("plugin.invalid_input", "unknown vector operation");
  const char* input = "{}";
  int32_t input_len = json_member(in, in_len, "input", &input);
  if (input_len <= 0 || input[0] != '{') {
    input = "{}";
    input_len = 2;
  }
  const char* call_id = "\"\"";
  int32_t call_id_len = json_member(in, in_len, "callId", &call_id);
  if (call_id_len <= 0) {
    call_id = "\"\"";
    call_id_len = 2;
  }

  struct buf req = {0};
  adds(&req, "{\"schema\":\"zar.plugin.host.request/v1\",\"callId\":");
  add(&req, call_id, call_id_len);
  adds(&req, ",\"capability\":\"");
  adds(&req, capability);
  adds(&req, "\",\"operation\":\"");
  add(&req, op, op_len);
  adds(&req, "\",\"input\":");
  add(&req, input, input_len);
  adds(&req, "}");
  int64_t h = host_call(req.p, req.len);
  free(req.p);
  if (h < 0) return fail("plugin.internal", "the vector host call was refused");
  int32_t len = host_response_len(h);
  char* answer = malloc(len > 0 ? (size_t)len : 1);
  int32_t got = len > 0 ? host_response_read(h, answer, len) : 0;
  host_response_drop(h);
  if (got < 0) got = 0;

  int32_t r;
  const char* schema = 0;
  int32_t schema_len = json_member(answer, got, "schema", &schema);
  if (schema_len == (int32_t)strlen("\"zar.plugin.host.problem/v1\"") &&
      memcmp(schema, "\"zar.plugin.host.problem/v1\"", (size_t)schema_len) == 0) {
    // Its code and detail are what the caller should see.
    r = problem_set(answer, got);
  } else {
    const char* output = "{}";
    int32_t output_len = json_member(answer, got, "output", &output);
    if (output_len <= 0) {
      output = "{}";
      output_len = 2;
    }
    struct buf o = {0};
    adds(&o, "{\"schema\":\"zar.plugin.result/v1\",\"output\":");
    add(&o, output, output_len);
    adds(&o, "}");
    r = output_set(o.p, o.len);
    free(o.p);
  }
  free(answer);
  return r < 0 ? r : 0;
}
