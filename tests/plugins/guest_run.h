// Running the netscript guest in a real `zar plugin-worker` child against a host: the
// guest makes the scripted host calls and hands back every answer. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "plugins/host/host.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/worker.h"
#include "runtime_fixture.h"

namespace zar::plugins::guestrun {

// One host request envelope of capability.operation with input (JSON text).
inline std::string Request(std::string_view capability, std::string_view operation, std::string_view input) {
  return R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":")" + std::string(capability) +
         R"(","operation":")" + std::string(operation) + R"(","input":)" + std::string(input) + "}";
}

// The answers one invocation of the netscript guest of (id, digest) received for calls,
// in order (null for a missing one), each the decoded result or problem envelope.
inline std::vector<json::Value> Run(Host& host, std::string_view id, std::string_view digest,
                                    const std::vector<std::string>& calls,
                                    const base::Context& ctx = base::Context::Background()) {
  auto w = runtime::spawnWorker(ctx, ZAR_BIN, id, digest, runtimetest::Guest("netscript"));
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) return std::vector<json::Value>(calls.size());
  json::Value::Array list;
  for (const auto& c : calls) list.emplace_back(c);
  json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                             {"callId", json::Value("CALL-1")},
                                             {"calls", json::Value::MakeArray(std::move(list))}});
  auto r = (*w)->invoke(ctx, id, digest, "run", json::Encode(env).value(), runtime::pluginHostCallHandler(&host),
                        {}, {});
  (*w)->stop();
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<json::Value> answers;
  if (r) {
    auto out = json::Parse(r->Body);
    EXPECT_TRUE(out) << r->Body;
    if (out) {
      if (const json::Value* a = out->Get("answers"); a && a->IsArray()) answers = a->Elements();
    }
  }
  EXPECT_EQ(answers.size(), calls.size());
  answers.resize(calls.size());
  return answers;
}

// A member's text, "<none>" when absent or not a text.
inline std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Get(key) : nullptr;
  return m && m->IsString() ? m->AsString() : "<none>";
}

// The output of a result answer (null for a problem).
inline json::Value Output(const json::Value& answer) {
  const json::Value* o = answer.IsObject() ? answer.Get("output") : nullptr;
  return o ? *o : json::Value();
}

// "code|title|detail" of a problem answer, "ok" for a result.
inline std::string Problem(const json::Value& answer) {
  if (Text(answer, "schema") != "zar.plugin.host.problem/v1") return "ok";
  return Text(answer, "code") + "|" + Text(answer, "title") + "|" + Text(answer, "detail");
}

}  // namespace zar::plugins::guestrun
