// The runtime contract documents (envelopes, host-call inputs, frames, bridge messages,
// contribution calls and results, events, services, jobs) give the verdicts their
// formats need, also across the documents they refer to by bare identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::schema {
namespace {

struct Verdict {
  std::string schema;  // identifier, optionally with a fragment
  std::string json;
  bool valid;
};

TEST(RuntimeSchemas, Verdicts) {
  const std::string ulid = "01HZX3K9Q7M2N4P6R8S0T1V3W5";
  const std::string file =
      R"({"path":"@home/a.txt","name":"a.txt","extension":".txt","size":3,"modified":"2026-01-01T00:00:00Z","kind":"text"})";
  const std::string event = R"({"schema":"zar.plugin.project-event/v1","event_id":")" + ulid +
                            R"(","class":"scan.complete","occurred_at":"2026-01-01T00:00:00Z","payload":{},"root_event_id":")" +
                            ulid + R"(","depth":)";
  const std::vector<Verdict> cases = {
      // Problem codes: a core code, a plugin's namespaced code, and an unknown short code.
      {"zar.plugin.problem/v1", R"({"schema":"zar.plugin.problem/v1","code":"plugin.bridge_limit_exceeded","title":"t","detail":"d","retryable":false})", true},
      {"zar.plugin.problem/v1", R"({"schema":"zar.plugin.problem/v1","code":"plugin.acme.tools.bad_thing","title":"t","detail":"d","retryable":false})", true},
      {"zar.plugin.problem/v1", R"({"schema":"zar.plugin.problem/v1","code":"plugin.nope","title":"t","detail":"d","retryable":false})", false},
      // The event call applies the project-event rules to its event, across documents.
      {"zar.plugin.event-call/v1", R"({"schema":"zar.plugin.event-call/v1","event":)" + event + "4}}", true},
      {"zar.plugin.event-call/v1", R"({"schema":"zar.plugin.event-call/v1","event":)" + event + "5}}", false},
      {"zar.plugin.event-result/v1", R"({"schema":"zar.plugin.event-result/v1","handled":true})", false},
      // Converter calls carry the file metadata defined by the inspector call.
      {"zar.plugin.converter-call/v1",
       R"({"schema":"zar.plugin.converter-call/v1","source_format":"jpeg","destination_format":"png","file":)" + file + "}",
       true},
      {"zar.plugin.converter-call/v1",
       R"({"schema":"zar.plugin.converter-call/v1","source_format":"jpeg","destination_format":"png","file":{"path":"a.txt"}})",
       false},
      // Host-call inputs by their definitions.
      {"zar.plugin.host.http/v1#/$defs/fetchInput", R"({"url":"http://example.com/"})", false},
      {"zar.plugin.host.http/v1#/$defs/fetchInput", R"({"url":"https://example.com/","headers":{"X-Trace%":"1"}})", false},
      {"zar.plugin.host.http/v1#/$defs/downloadInput", R"({"url":"https://example.com/f","path":"@home/f","mode":"create","method":"POST"})", false},
      {"zar.plugin.host.state/v1#/$defs/listInput", "{}", true},
      {"zar.plugin.host.state/v1#/$defs/transactionBeginInput", R"({"purpose":"cleanup"})", false},
      {"zar.plugin.host.state/v1#/$defs/putInput", R"({"key":"k","media_type":"text/plain","bytes":"not base64"})", true},
      {"zar.plugin.host.state/v1#/$defs/getOutput", R"({"found":true})", false},
      {"zar.plugin.host.state/v1#/$defs/getOutput", R"({"found":false})", true},
      // A missed-tick count belongs to tick calls only.
      {"zar.plugin.service-call/v1", R"({"schema":"zar.plugin.service-call/v1","phase":"health","occurred_at":"2026-03-09T12:00:00Z","missed_ticks":2,"context":{"serve_started_at":"2026-03-09T12:00:00Z","enabled_at":"2026-03-09T12:00:00Z"}})", false},
      // Bridge messages: an asset message needs its bytes inline or in buffers.
      {"zar.browser-bridge/v1", R"({"schema":"zar.browser-bridge/v1","type":"asset","bridge_major":1,"plugin_id":"com.acme.viewer","content_digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","contribution_id":"main","session_id":"s1","path":"browser/app.js","bytes":3})", false},
      {"zar.browser-bridge/v1", R"({"schema":"zar.browser-bridge/v1","type":"asset","bridge_major":1,"plugin_id":"com.acme.viewer","content_digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","contribution_id":"main","session_id":"s1","path":"browser/app.js","bytes":3,"buffers":1})", true},
      // The frame schema's ids are ULIDs; the child's "w-hello-1" is not one.
      {"zar.plugin.worker.frame/v1", R"({"schema":"zar.plugin.worker.frame/v1","type":"ping","messageId":"w-hello-1"})", false},
      {"zar.plugin.jobs/v1", R"({"schema":"zar.plugin.jobs/v1","jobs":[{"id":")" + ulid +
           R"(","plugin_id":"com.acme.viewer","content_digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","kind":"noop","source_path":"@home/a","source_sha256":"abcdefgh","state":"queued","progress":{"stage":"queued","total":2},"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}]})", true},
  };
  auto c = NewCompiler("");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const auto& v : cases) {
    auto s = c->Compile(v.schema);
    ASSERT_TRUE(s.has_value()) << v.schema << ": " << s.error().Message();
    auto doc = jsonschema::ParseJSON(v.json);
    ASSERT_TRUE(doc.has_value()) << v.json;
    auto st = s->Validate(*doc);
    EXPECT_EQ(st.has_value(), v.valid) << v.schema << " " << v.json << (st ? "" : ": " + st.error().Message());
  }
}

}  // namespace
}  // namespace zar::plugincontract::schema
