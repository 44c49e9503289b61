#include "server/engine_adapter.h"

#include "app/engine.h"
#include "app/events/hub.h"
#include "app/maps/project_maps.h"
#include "app/reads/project_reads.h"
#include "app/sync/project_sync.h"
#include "base/json_record.h"
#include "config/config.h"

namespace zar::server {

EngineAdapter::EngineAdapter(std::shared_ptr<app::Engine> engine) : eng_(std::move(engine)) {}

std::string EngineAdapter::Root() const { return eng_->Root; }

std::shared_ptr<const config::Config> EngineAdapter::ConfigSnapshot() const {
  return eng_->ConfigView();
}

void EngineAdapter::LogEvent(std::string_view level, std::string_view event,
                             std::initializer_list<std::string_view> kv) {
  eng_->LogEvent(level, event, kv);
}

json::Raw EngineAdapter::Health(bool auth, bool read_only) const {
  std::optional<std::string> text;
  if (eng_) {
    if (auto kept = eng_->Reads().HealthText(auth, read_only)) text = *kept;
  } else {
    app::Health h;
    if (read_only) h.ReadOnly = true;
    text = json::Encode(h).value_or(std::string());
    if (text->empty()) text.reset();
  }
  // The record holds only plain fields, so encoding cannot fail; answer the bare
  // flag rather than nothing should it ever do so.
  if (!text) return json::Raw(R"({"ok":true})");
  return json::Raw(std::move(*text));
}

Result<app::Info> EngineAdapter::Info() const { return eng_->Reads().Info(); }

CSPBasemap EngineAdapter::MapsBasemap() const {
  app::MapsBasemap b = eng_->Maps().MapsBasemapChoice();
  return {b.Mode, b.Live.Provider, b.Live.Style, b.Live.Attribution};
}

std::vector<std::string> EngineAdapter::MapPackURLs() const {
  std::vector<std::string> out;
  for (const auto& p : eng_->Maps().Packs())
    if (!p.URL.empty()) out.push_back(p.URL);
  return out;
}

Result<std::shared_ptr<const std::vector<std::string>>> EngineAdapter::SyncRemoteBases() const {
  return eng_->Sync().KeptRemoteBases();
}

net::Handler EngineAdapter::SyncListenerHandler(std::string_view id, bool read_only) const {
  return eng_->Sync().DumbHTTPListenerHandler(id, read_only);
}

app::Subscription<app::IndexEvent> EngineAdapter::Subscribe() { return eng_->Events().Subscribe(); }
app::Subscription<app::TagEvent> EngineAdapter::SubscribeTags() { return eng_->Events().SubscribeTags(); }
app::Subscription<app::ScanStatus> EngineAdapter::SubscribeScan() { return eng_->Events().SubscribeScan(); }
app::Subscription<app::MapStatus> EngineAdapter::SubscribeMaps() { return eng_->Events().SubscribeMaps(); }
app::Subscription<app::SyncProgress> EngineAdapter::SubscribeSync() { return eng_->Events().SubscribeSync(); }
app::Subscription<app::LiveDocUIEvent> EngineAdapter::SubscribeLiveDoc() { return eng_->Events().SubscribeLiveDoc(); }

}  // namespace zar::server
