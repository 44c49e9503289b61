// The worker pool: tending tasks that each keep one child alive, the rendezvous of job
// items with the children, and the parent side of the protocol.
#include "jobs/pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "base/sync.h"
#include "jobs/protocol.h"
#include "platform/proc.h"
#include "platform/process.h"

namespace zar::jobs {

namespace {

const base::ContextKey kBackgroundKey{"jobs.background"};

Error contextError(const base::Context& ctx) {
  Status st = ctx.Err();
  if (st) return base::ErrDeadlineExceeded;  // a passed deadline may end a wait before Err says so
  return st.error();
}

class realClock final : public Clock {
 public:
  class timer final : public Timer {
   public:
    explicit timer(base::TimerHandle h) : h_(std::move(h)) {}
    void Cancel() override { h_.Cancel(); }

   private:
    base::TimerHandle h_;
  };
  std::unique_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    return std::make_unique<timer>(svc_.After(d, std::move(fn)));
  }
  std::unique_ptr<Timer> Every(Duration d, std::function<void()> fn) override {
    return std::make_unique<timer>(svc_.Every(d, std::move(fn)));
  }

 private:
  base::TimerService svc_;
};

// Cancels a timer on every way out of a scope.
struct timerGuard {
  std::unique_ptr<Clock::Timer> t;
  void cancel() {
    if (t) t->Cancel();
    t.reset();
  }
  ~timerGuard() { cancel(); }
};

}  // namespace

base::Context Background(const base::Context& ctx) { return base::WithValue(ctx, kBackgroundKey, true); }

bool IsBackground(const base::Context& ctx) {
  const bool* v = ctx.Value<bool>(kBackgroundKey);
  return v != nullptr && *v;
}

int defaultWorkersFor(unsigned processors) { return static_cast<int>(std::clamp(processors / 2, 1u, 4u)); }

int DefaultWorkers() { return defaultWorkersFor(std::thread::hardware_concurrency()); }

std::shared_ptr<Clock> RealClock() { return std::make_shared<realClock>(); }

// One child. Driven by the tending task that started it; only shutdown and kill come
// from elsewhere, so the input descriptor is guarded and the rest is not.
struct Pool::worker {
  explicit worker(platform::Child c) : child(std::move(c)), dec(child.Stdout().Get()), pid(child.Pid()) {}

  void kill() { (void)child.Kill(SIGKILL); }

  Status write(std::string_view line) {
    {
      std::lock_guard lk(in_mu);
      if (!child.Stdin()) return Fail("jobs: worker input is closed");
      writing = true;
    }
    Status st = platform::WriteAll(child.Stdin(), line);
    std::lock_guard lk(in_mu);
    writing = false;
    if (close_pending) child.Stdin().Reset();
    return st;
  }

  // Gives the child end of input. A write in progress finishes first: closing the
  // descriptor under it could let the number be reused and the write reach another file.
  void closeInput() {
    std::lock_guard lk(in_mu);
    if (writing) {
      close_pending = true;
    } else {
      child.Stdin().Reset();
    }
  }

  platform::Child child;
  ValueReader dec;
  const pid_t pid;
  uint64_t seq = 0;  // the last call id used
  std::once_flag stop;
  std::mutex in_mu;
  bool writing = false;        // guarded by in_mu
  bool close_pending = false;  // guarded by in_mu
};

// A job waiting for, or held by, one worker. Every field but req is guarded by the
// pool's q_mu_; cv is waited on with it.
struct Pool::jobItem {
  Request req;
  std::condition_variable cv;
  bool taken = false;
  bool answered = false;
  zar::Result<Result> res;
  // Why the waiting caller should look again.
  bool handoff_passed = false;
  bool tick = false;
  bool caller_done = false;
};

zar::Result<std::shared_ptr<Pool>> Pool::New(std::string root, int n, std::vector<std::string> command,
                                             bool skipWarm, std::function<void(const Error&)> warn,
                                             PoolOptions opts) {
  if (command.empty()) command = {platform::SelfImage(), "worker"};
  if (n <= 0) n = DefaultWorkers();
  std::shared_ptr<Pool> p(new Pool(std::move(root), std::move(command), skipWarm, std::move(warn), std::move(opts)));
  p->tending_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    bool eager = i == 0;
    p->tending_.emplace_back([raw = p.get(), eager] { raw->tend(eager); });
  }
  return p;
}

zar::Result<std::shared_ptr<Pool>> NewPool(std::string root, int n, std::vector<std::string> command, bool skipWarm,
                                           std::function<void(const Error&)> warn) {
  return Pool::New(std::move(root), n, std::move(command), skipWarm, std::move(warn));
}

Pool::Pool(std::string root, std::vector<std::string> command, bool skipWarm, std::function<void(const Error&)> warn,
           PoolOptions opts)
    : command_(std::move(command)),
      root_(std::move(root)),
      skip_warm_(skipWarm),
      warn_(std::move(warn)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : RealClock()),
      local_(opts_.local ? opts_.local : std::make_shared<Local>()) {}

Pool::~Pool() {
  (void)Close();
  for (auto& t : tending_)
    if (t.joinable()) t.join();
}

std::vector<pid_t> Pool::pids() const {
  std::lock_guard lk(mu_);
  std::vector<pid_t> out;
  for (const auto& w : running_) out.push_back(w->pid);
  return out;
}

std::pair<size_t, size_t> Pool::waiting() const {
  std::lock_guard lk(q_mu_);
  return {hot_.size(), cold_.size()};
}

zar::Result<Result> Pool::Run(const base::Context& ctx, Request req) {
  if (ctx.Done()) return Fail(contextError(ctx));
  if (live_.load() == 0 && broken_.load()) return local_->Run(ctx, std::move(req));
  for (int round = 0;; ++round) {
    auto [res, handled] = attempt(ctx, req);
    if (!handled || res || !res.error().Is(ErrWorkerLost) || round == 1) return std::move(res);
  }
}

std::pair<zar::Result<Result>, bool> Pool::attempt(const base::Context& ctx, const Request& req) {
  auto item = std::make_shared<jobItem>();
  item->req = req;
  const bool background = IsBackground(ctx);
  {
    std::lock_guard lk(q_mu_);
    if (!done_) (background ? cold_ : hot_).push_back(item);
  }
  q_cv_.notify_all();
  auto wake = [this, item](bool jobItem::*flag) {
    {
      std::lock_guard lk(q_mu_);
      (*item).*flag = true;
    }
    item->cv.notify_all();
  };
  timerGuard handoff, ticker;
  if (!background) handoff.t = clock_->After(opts_.handOff, [wake] { wake(&jobItem::handoff_passed); });
  ticker.t = clock_->Every(opts_.growEvery, [wake] { wake(&jobItem::tick); });
  base::DoneRegistration watch = ctx.OnDone([wake] { wake(&jobItem::caller_done); });

  enum { kTaken, kHere, kCallerGone } how;
  {
    std::unique_lock lk(q_mu_);
    for (;;) {
      item->cv.wait(lk, [&] {
        return item->taken || item->handoff_passed || done_ || item->caller_done || item->tick;
      });
      if (item->taken) {
        how = kTaken;
        break;
      }
      if (item->caller_done || item->handoff_passed || done_) {
        auto& q = background ? cold_ : hot_;
        q.erase(std::remove(q.begin(), q.end(), item), q.end());
        how = item->caller_done ? kCallerGone : kHere;
        break;
      }
      item->tick = false;
      lk.unlock();
      grow();
      lk.lock();
    }
  }
  handoff.cancel();
  ticker.cancel();
  if (how == kHere) {
    watch.Reset();
    return {local_->Run(ctx, req), false};
  }
  if (how == kCallerGone) return {Fail(contextError(ctx)), false};
  std::unique_lock lk(q_mu_);
  item->cv.wait(lk, [&] { return item->answered || item->caller_done; });
  if (!item->answered) return {Fail(contextError(ctx)), false};
  return {std::move(item->res), true};
}

void Pool::grow() {
  if (starting_.load() >= 1) return;
  {
    std::lock_guard lk(q_mu_);
    // Only a lazy task still waiting for its first start takes the offer.
    if (lazy_waiting_ <= demand_) return;
    ++demand_;
  }
  q_cv_.notify_all();
}

void Pool::tend(bool eager) {
  // A child that died leaves its pipe broken: a write to it must fail, not end the
  // server. The signal is thread-directed, so blocking it here is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (!eager) {
    std::unique_lock lk(q_mu_);
    ++lazy_waiting_;
    q_cv_.wait(lk, [&] { return demand_ > 0 || done_; });
    --lazy_waiting_;
    if (done_) return;
    --demand_;
  }
  for (;;) {
    {
      std::lock_guard lk(q_mu_);
      if (done_) return;
    }
    auto w = start();
    if (!w) {
      if (!w.error().Is(ErrPoolClosed)) report(w.error());
      broken_.store(true);
      if (!pause(opts_.retryAfter)) return;
      continue;
    }
    broken_.store(false);
    live_.fetch_add(1);
    serve(**w);
    live_.fetch_sub(1);
    forget(*w);
  }
}

void Pool::report(const Error& err) {
  std::call_once(complained_, [&] {
    if (warn_) {
      warn_(err);
    } else {
      std::cerr << "zar: cannot start a job worker (" << err.Message()
                << "); doing that work in the server instead\n";
    }
  });
}

bool Pool::pause(Clock::Duration d) {
  auto over = std::make_shared<bool>(false);
  timerGuard t;
  t.t = clock_->After(d, [this, over] {
    {
      std::lock_guard lk(q_mu_);
      *over = true;
    }
    q_cv_.notify_all();
  });
  std::unique_lock lk(q_mu_);
  q_cv_.wait(lk, [&] { return *over || done_; });
  bool open = !done_;
  lk.unlock();
  return open;
}

zar::Result<std::shared_ptr<Pool::worker>> Pool::start() {
  starting_.fetch_add(1);
  struct uncount {
    std::atomic<int64_t>& n;
    ~uncount() { n.fetch_sub(1); }
  } uncounted{starting_};
  {
    std::unique_lock lk(q_mu_);
    q_cv_.wait(lk, [&] { return !gate_taken_ || done_; });
    if (done_) return Fail(ErrPoolClosed);
    gate_taken_ = true;
  }
  struct ungate {
    Pool& p;
    ~ungate() {
      {
        std::lock_guard lk(p.q_mu_);
        p.gate_taken_ = false;
      }
      p.q_cv_.notify_all();
    }
  } ungated{*this};

  platform::SpawnOptions so;
  so.argv = command_;
  so.env = platform::CurrentEnvironment();
  so.std_in = platform::Stdio::Pipe();
  so.std_out = platform::Stdio::Pipe();
  so.std_err = platform::Stdio::Inherit();
  // Decoders run on untrusted files: bounded, and never outliving the server.
  so.limits.AddressSpace = opts_.addressSpace;
  so.limits.CPUSeconds = opts_.cpuSeconds;
  so.limits.ParentDeathSignal = SIGKILL;
  platform::Child child = ZAR_TRY(platform::Spawn(std::move(so)));
  auto w = std::make_shared<worker>(std::move(child));
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      shutdown(*w);
      return Fail(ErrPoolClosed);
    }
    running_.insert(w);
  }
  if (auto st = handshake(*w); !st) {
    forget(w);
    shutdown(*w);
    return Fail(st.error());
  }
  return w;
}

Status Pool::handshake(worker& w) {
  Hello hello;
  {
    timerGuard killer;
    killer.t = clock_->After(opts_.helloLimit, [&w] { w.kill(); });
    ZAR_CHECK(w.dec.Read(hello));
  }
  if (hello.Proto != kProtocol) return Fail(Errorf("jobs: worker speaks protocol %d, not %d", hello.Proto, kProtocol));
  for (const std::string& kind : Kinds()) {
    if (std::find(hello.Kinds.begin(), hello.Kinds.end(), kind) == hello.Kinds.end())
      return Fail(Errorf("jobs: worker cannot serve %q", kind));
  }
  if (skip_warm_) return {};
  Request warm;
  warm.Kind = std::string(kWarm);
  warm.Root = root_;
  Reply rep = ZAR_TRY(call(w, opts_.warmLimit, warm));
  if (!rep.Error.empty()) return Fail(Error(rep.Error));
  return {};
}

void Pool::forget(const std::shared_ptr<worker>& w) {
  std::lock_guard lk(mu_);
  running_.erase(w);
}

void Pool::serve(worker& w) {
  for (;;) {
    std::shared_ptr<jobItem> item;
    {
      std::unique_lock lk(q_mu_);
      q_cv_.wait(lk, [&] { return done_ || !hot_.empty() || !cold_.empty(); });
      if (done_) break;
      // Interactive work goes first whenever both wait.
      auto& q = hot_.empty() ? cold_ : hot_;
      item = std::move(q.front());
      q.pop_front();
      item->taken = true;
    }
    item->cv.notify_all();
    if (!perform(w, *item)) break;
  }
  shutdown(w);
}

bool Pool::perform(worker& w, jobItem& item) {
  zar::Result<Reply> rep = call(w, opts_.jobLimit, item.req);
  zar::Result<Result> out;
  bool keep = true;
  if (!rep) {
    out = Fail(Errorf("%w: %w", ErrWorkerLost, rep.error()));
    keep = false;
  } else if (!rep->Error.empty()) {
    out = Fail(Error(rep->Error));
  } else {
    Result r;
    r.Data = std::move(rep->Data.bytes);
    r.Type = std::move(rep->Type);
    r.Width = rep->Width;
    r.Height = rep->Height;
    r.Duration = rep->Duration;
    r.Bitrate = rep->Bitrate;
    out = std::move(r);
  }
  {
    std::lock_guard lk(q_mu_);
    item.res = std::move(out);
    item.answered = true;
  }
  item.cv.notify_all();
  return keep;
}

zar::Result<Reply> Pool::call(worker& w, Clock::Duration limit, const Request& req) {
  const uint64_t id = ++w.seq;
  timerGuard killer;
  killer.t = clock_->After(limit, [&w] { w.kill(); });
  Call c;
  c.ID = id;
  c.Req = req;
  std::string line = ZAR_TRY(messageLine(c));
  ZAR_CHECK(w.write(line));
  Reply rep;
  ZAR_CHECK(w.dec.Read(rep));
  if (rep.ID != id) return Fail(Errorf("jobs: worker answered call %d with %d", id, rep.ID));
  return rep;
}

void Pool::shutdown(worker& w) {
  std::call_once(w.stop, [&] {
    w.closeInput();
    timerGuard killer;
    killer.t = clock_->After(opts_.exitWait, [&w] { w.kill(); });
    (void)w.child.Wait();
  });
}

Status Pool::Close() {
  std::vector<std::shared_ptr<worker>> running;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    running.assign(running_.begin(), running_.end());
  }
  {
    std::lock_guard lk(q_mu_);
    done_ = true;
    for (auto& item : hot_) item->cv.notify_all();
    for (auto& item : cold_) item->cv.notify_all();
  }
  q_cv_.notify_all();
  {
    std::vector<std::jthread> stops;
    stops.reserve(running.size());
    for (auto& w : running) stops.emplace_back([this, w] { shutdown(*w); });
  }
  for (auto& t : tending_)
    if (t.joinable()) t.join();
  return {};
}

}  // namespace zar::jobs
