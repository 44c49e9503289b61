// Service plugins for the service suites: releases of the service guest
// (guests/service.c) whose manifest declares the services a test gives, granted
// plugin.state and project.services.run for them; the calls the guest kept in its
// state; and a clock that moves only when a test advances it. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "plugins/services/clock.h"
#include "plugins/state/records.h"
#include "runtime_fixture.h"

namespace zar::plugins::servicetest {

using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

// One manifest service item; an empty member is left out of the manifest.
struct Svc {
  std::string id;
  std::string startup = "rec";
  std::string tick;
  std::string health;
  std::string shutdown;
  std::string interval;  // the scheduled entry's interval_seconds as TOML ("60", "90.7"); "" for none
};

inline std::string serviceItems(const std::vector<Svc>& services) {
  std::string m;
  for (const Svc& s : services) {
    m += "\n[[contributions.services]]\nid = \"" + s.id + "\"\n";
    if (!s.startup.empty()) m += "startup_entrypoint = \"" + s.startup + "\"\n";
    if (!s.tick.empty()) m += "tick_entrypoint = \"" + s.tick + "\"\n";
    if (!s.health.empty()) m += "health_entrypoint = \"" + s.health + "\"\n";
    if (!s.shutdown.empty()) m += "shutdown_entrypoint = \"" + s.shutdown + "\"\n";
  }
  for (const Svc& s : services) {
    if (s.interval.empty()) continue;
    m += "\n[[contributions.scheduled]]\nid = \"" + s.id + "\"\nentrypoint = \"" + s.tick +
         "\"\ninterval_seconds = " + s.interval + "\n";
  }
  return m;
}

inline json::Value textList(const std::vector<std::string>& texts) {
  json::Value list = json::Value::MakeArray();
  for (const auto& t : texts) list.Push(json::Value(t));
  return list;
}

// Adds an enabled service plugin of the service guest (or of guest; "" for a release
// without a module) with services, its
// project.services.run grant naming granted (every service when none is given).
inline Release AddServicePlugin(RuntimeProject& p, const std::string& id, const std::vector<Svc>& services,
                                std::optional<std::vector<std::string>> granted = std::nullopt,
                                std::optional<std::string> guest = std::nullopt) {
  const std::string module = guest ? *guest : Guest("service");
  std::vector<std::string> ids;
  for (const Svc& s : services) ids.push_back(s.id);
  Release r = p.Add(id, module, [&](testing::PluginPackage& pkg) {
    std::string quoted;
    for (const auto& s : ids) quoted += (quoted.empty() ? "\"" : ", \"") + s + "\"";
    pkg.Manifest += "\n[[requests]]\ncapability = \"plugin.state\"\n"
                    "\n[[requests]]\ncapability = \"project.services.run\"\nscope = { service_ids = [" +
                    quoted + "] }\n" + serviceItems(services);
  });
  RegistryPlugin& entry = p.Entry(id);
  entry.Grants->Grants.clear();
  entry.Grants->Grants.push_back(RegistryGrant{"plugin.state", {}});
  RegistryGrant run{"project.services.run", {}};
  run.Scope.emplace("service_ids", textList(granted ? *granted : ids));
  entry.Grants->Grants.push_back(run);
  entry.StateSchema = RegistryStateSchema{"1.0.0", "", ""};
  p.Save();
  return r;
}

// One call the guest kept: the input of its call envelope.
struct KeptCall {
  std::string Key;  // "c-<callId>-<entry point>"
  std::string Op() const { return Key.substr(Key.find('-', 2) + 1); }
  json::Value Input;
  std::string Text(std::string_view member) const {
    const json::Value* v = Input.Get(member);
    return v && v->IsString() ? v->AsString() : std::string();
  }
  std::string Context(std::string_view member) const {
    const json::Value* c = Input.Get("context");
    const json::Value* v = c ? c->Get(member) : nullptr;
    return v && v->IsString() ? v->AsString() : std::string();
  }
  bool HasMissed() const { return Input.Get("missed_ticks") != nullptr; }
  int64_t Missed() const {
    const json::Value* v = Input.Get("missed_ticks");
    return v ? v->AsInt64().value_or(0) : 0;
  }
  std::string Phase() const { return Text("phase"); }
};

// The calls the plugin's guest kept, in the order of their call ids.
inline std::vector<KeptCall> keptCalls(const RuntimeProject& p, const std::string& id) {
  std::vector<KeptCall> out;
  std::error_code ec;
  const std::string dir = p.dir.Path(".zevarizov/plugins/data/" + id);
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with("c-") || !name.ends_with(".json")) continue;
    auto text = base::ReadFileLimited(f.path().string(), 1 << 20);
    if (!text) continue;
    auto record = json::Parse(*text);
    if (!record || !record->Get("bytes")) continue;
    auto envelope_text = base::Base64Decode(record->Get("bytes")->AsString());
    if (!envelope_text) continue;
    auto envelope = json::Parse(*envelope_text);
    if (!envelope || !envelope->Get("input")) continue;
    out.push_back({name.substr(0, name.size() - 5), *envelope->Get("input")});
  }
  std::sort(out.begin(), out.end(), [](const KeptCall& a, const KeptCall& b) { return a.Key < b.Key; });
  return out;
}

inline std::vector<KeptCall> keptPhase(const RuntimeProject& p, const std::string& id, std::string_view phase) {
  std::vector<KeptCall> out;
  for (KeptCall& c : keptCalls(p, id)) {
    if (c.Phase() == phase) out.push_back(std::move(c));
  }
  return out;
}

// Waits (at most 60 s of real time) until the plugin's guest has kept n calls of phase.
inline std::vector<KeptCall> waitPhase(const RuntimeProject& p, const std::string& id, std::string_view phase,
                                       size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::vector<KeptCall> got = keptPhase(p, id, phase);
    if (got.size() >= n || std::chrono::steady_clock::now() > until) {
      EXPECT_GE(got.size(), n) << id << " " << phase;
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Opens and closes the gate the guest's "gate" entry point waits for.
inline void openGate(const RuntimeProject& p, const std::string& id) {
  auto put = state::pluginStatePut(p.dir.Path(), id, "gate", "text/plain", "", "open", "1.0.0", 0);
  ASSERT_TRUE(put) << put.error().Message();
}
inline void closeGate(const RuntimeProject& p, const std::string& id) {
  std::error_code ec;
  std::filesystem::remove(p.dir.Path(".zevarizov/plugins/data/" + id + "/gate.json"), ec);
}

// A clock that moves only when the test advances it. Timers fire on the advancing
// thread, in due order, each at its own due time.
class FakeServiceClock final : public services::ServiceClock {
 public:
  explicit FakeServiceClock(base::Time start = base::Time::Date(2026, 3, 9, 12, 0, 0)) : start_(start), now_(start) {}

  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::unique_ptr<services::ServiceTimer> After(base::Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    timers_[id] = {now_.Add(std::max(delay, base::Duration::zero())), std::move(fn)};
    cv_.notify_all();
    return std::make_unique<timer>(this, id);
  }

  void Advance(base::Duration d) {
    std::unique_lock lock(mu_);
    const base::Time target = now_.Add(d);
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) break;
      now_ = std::max(now_, next->second.due);
      std::function<void()> fn = std::move(next->second.fn);
      timers_.erase(next);
      lock.unlock();
      fn();
      lock.lock();
    }
    now_ = target;
  }

  // The due times of the pending timers, earliest first.
  std::vector<base::Time> Pending() {
    std::lock_guard lock(mu_);
    return pendingLocked();
  }

  // Waits (at most 60 s of real time) until the pending timers are exactly due.
  bool WaitPending(const std::vector<base::Time>& due) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pendingLocked() == due; });
    EXPECT_TRUE(ok) << "pending " << describe(pendingLocked()) << ", wanted " << describe(due);
    return ok;
  }

  base::Time At(int64_t seconds_from_start) const { return start_.Add(std::chrono::seconds(seconds_from_start)); }

 private:
  struct pending {
    base::Time due;
    std::function<void()> fn;
  };
  class timer final : public services::ServiceTimer {
   public:
    timer(FakeServiceClock* clock, uint64_t id) : clock_(clock), id_(id) {}
    void Stop() override {
      std::lock_guard lock(clock_->mu_);
      clock_->timers_.erase(id_);
      clock_->cv_.notify_all();
    }

   private:
    FakeServiceClock* clock_;
    uint64_t id_;
  };

  std::vector<base::Time> pendingLocked() const {
    std::vector<base::Time> out;
    for (const auto& [id, t] : timers_) out.push_back(t.due);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string describe(const std::vector<base::Time>& times) const {
    std::string s = "[";
    for (const auto& t : times) s += " +" + std::to_string(t.Sub(start_).count() / 1000000000);
    return s + " ]";
  }

  const base::Time start_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_;
  uint64_t next_ = 0;
  std::map<uint64_t, pending> timers_;
};

}  // namespace zar::plugins::servicetest
