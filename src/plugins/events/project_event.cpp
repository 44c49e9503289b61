#include "plugins/events/project_event.h"

#include <algorithm>

#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugins::events {

bool isProjectEventClass(std::string_view cls) {
  return std::find(kProjectEventClasses.begin(), kProjectEventClasses.end(), cls) != kProjectEventClasses.end();
}

Result<std::string> encodeProjectEvent(const ProjectEvent& event) {
  std::string out = "{";
  auto key = [&out](std::string_view k) {
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    json::AppendQuoted(out, v);
  };
  text("schema", event.Schema);
  text("event_id", event.EventID);
  text("class", event.Class);
  text("occurred_at", event.OccurredAt);
  key("payload");
  if (event.Payload) {
    json::Value payload = json::Value::MakeObject();
    for (const auto& [name, value] : *event.Payload) payload.Set(name, value);
    out += ZAR_TRY(json::Encode(payload));
  } else {
    out += "null";
  }
  text("root_event_id", event.RootEventID);
  key("depth");
  out += std::to_string(event.Depth);
  if (!event.OriginPluginID.empty()) text("origin_plugin_id", event.OriginPluginID);
  if (!event.OriginCallID.empty()) text("origin_call_id", event.OriginCallID);
  out += '}';
  return out;
}

Result<json::Value> projectEventJSON(const ProjectEvent& event) {
  Result<std::string> text = encodeProjectEvent(event);
  if (!text) return plugincontract::FailIssue("plugin.invalid_input", "project event is not JSON");
  Result<json::Value> value = json::Parse(*text);
  if (!value) return plugincontract::FailIssue("plugin.invalid_input", "project event is not JSON");
  return value;
}

Status ValidateProjectEvent(std::string_view schema_root, const ProjectEvent& event) {
  Result<std::string> text = encodeProjectEvent(event);
  if (!text) return plugincontract::FailIssue("plugin.invalid_input", "project event is not JSON");
  Result<plugincontract::schema::Document> doc = plugincontract::schema::DecodeJSONDocument(*text);
  if (!doc) return plugincontract::FailIssue("plugin.invalid_input", "project event is not JSON");
  return plugincontract::schema::Validate(schema_root, "zar.plugin.project-event/v1", *doc);
}

}  // namespace zar::plugins::events
