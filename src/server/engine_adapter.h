// EngineAdapter makes the open app::Engine the server's EngineView and the event
// stream's EventSource, so the middleware and handlers never include the engine.
// Thread-safe, as the engine is.
#pragma once

#include <memory>

#include "server/engine_view.h"
#include "server/events_stream.h"

namespace zar::app {
class Engine;
}

namespace zar::server {

class EngineAdapter : public EngineView, public EventSource {
 public:
  explicit EngineAdapter(std::shared_ptr<app::Engine> engine);

  app::Engine& engine() const { return *eng_; }

  std::string Root() const override;
  std::shared_ptr<const config::Config> ConfigSnapshot() const override;
  void LogEvent(std::string_view level, std::string_view event,
                std::initializer_list<std::string_view> kv = {}) override;
  json::Raw Health(bool auth, bool read_only) const override;
  Result<app::Info> Info() const override;
  app::Engine* App() const override { return eng_.get(); }
  CSPBasemap MapsBasemap() const override;
  std::vector<std::string> MapPackURLs() const override;
  Result<std::shared_ptr<const std::vector<std::string>>> SyncRemoteBases() const override;
  net::Handler SyncListenerHandler(std::string_view id, bool read_only) const override;

  app::Subscription<app::IndexEvent> Subscribe() override;
  app::Subscription<app::TagEvent> SubscribeTags() override;
  app::Subscription<app::ScanStatus> SubscribeScan() override;
  app::Subscription<app::MapStatus> SubscribeMaps() override;
  app::Subscription<app::SyncProgress> SubscribeSync() override;
  app::Subscription<app::LiveDocUIEvent> SubscribeLiveDoc() override;

 private:
  std::shared_ptr<app::Engine> eng_;
};

}  // namespace zar::server
