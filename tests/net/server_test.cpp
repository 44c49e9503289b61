#include "net/server.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/router.h"
#include "net/sse.h"
#include "net/websocket.h"
#include "testclient.h"

namespace zar::net {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Req;

// A server on 127.0.0.1 with a port of its own, serving mux until the test ends.
class Running {
 public:
  explicit Running(std::shared_ptr<Mux> mux, ServerOptions opts = {}, std::string addr = "127.0.0.1:0")
      : mux_(std::move(mux)), server_([m = mux_](ResponseWriter& w, Request& r) { m->ServeHTTP(w, r); }, opts) {
    auto st = server_.Listen(addr);
    ok_ = st.has_value();
    if (!ok_) return;
    serving_ = std::jthread([this] { served_.set_value(server_.Serve()); });
  }
  ~Running() {
    server_.Close();
    serving_ = {};
  }
  bool Ok() const { return ok_; }
  Server& server() { return server_; }
  std::string Addr() const { return server_.Addr(); }
  std::future<Status> Served() { return served_.get_future(); }

 private:
  std::shared_ptr<Mux> mux_;
  Server server_;
  bool ok_ = false;
  std::promise<Status> served_;
  std::jthread serving_;
};

std::shared_ptr<Mux> MakeMux(std::initializer_list<std::pair<const char*, Handler>> routes) {
  auto mux = std::make_shared<Mux>();
  for (const auto& [p, h] : routes) EXPECT_TRUE(mux->Handle(p, h)) << p;
  return mux;
}

void Text(ResponseWriter& w, std::string_view s) {
  w.Headers().Set("Content-Type", "text/plain");
  (void)w.Write(s);
}

// The threads of this process, from /proc.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits (up to 20 s) until the thread count is at most bound; gives the last count.
int ThreadsFallTo(int bound) {
  int n = ThreadCount();
  for (int i = 0; i < 200 && n > bound; ++i) {
    std::this_thread::sleep_for(100ms);
    n = ThreadCount();
  }
  return n;
}

// How many connections a test may open, both ends living in this process: up to
// want, within the open-file limit (raised to its hard limit first).
size_t ConnectionBudget(size_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY) return want;
  size_t room = lim.rlim_cur > 256 ? (lim.rlim_cur - 256) / 2 : 0;
  return std::min(want, room);
}

bool Healthy(const std::string& addr) {
  Client c(addr);
  c.Send(Req("GET", "/healthz"));
  auto r = c.Read();
  return r && r->status == 200 && r->body == "ok";
}

TEST(Server, ServesKeepAliveRequestsWithLengthsAndHead) {
  auto mux = MakeMux({
      {"GET /hello/{name}",
       [](ResponseWriter& w, Request& r) {
         Text(w, "hi " + r.PathValue("name") + " q=" + r.Query().Get("q") + " from " +
                     r.RemoteAddr.substr(0, r.RemoteAddr.rfind(':')));
       }},
      {"GET /empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  EXPECT_TRUE(base::HasPrefix(srv.Addr(), "127.0.0.1:"));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Connected());
  // Two pipelined requests and a third after them, all on one connection.
  c.Send(Req("GET", "/hello/x%20y?q=1") + Req("HEAD", "/hello/z"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hi x y q=1 from 127.0.0.1");
  EXPECT_EQ(r1->Header("content-length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->Header("date").empty());
  auto r2 = c.Read(/*head_only=*/true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->Header("content-length"), std::to_string(std::string("hi z q= from 127.0.0.1").size()));
  c.Send(Req("GET", "/empty"));
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 204);
  EXPECT_EQ(r3->Header("content-length"), "");
  c.Send(Req("GET", "/api/../hello/a", "Connection: close\r\n"));
  auto r4 = c.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 301);
  EXPECT_EQ(r4->Header("location"), "/hello/a");
  EXPECT_EQ(r4->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

// Each answer on a kept-alive connection is exactly its own bytes, whatever longer
// header or body came before it on the same connection (Date aside, which is masked).
TEST(Server, KeptAliveAnswersAreExactlyTheirOwnBytes) {
  const std::string long_value(3000, 'v');
  const std::string long_body(3000, 'b');
  auto mux = MakeMux({
      {"GET /long",
       [&](ResponseWriter& w, Request&) {
         w.Headers().Set("Content-Type", "text/html; charset=utf-8");
         w.Headers().Set("X-Long", long_value);
         w.Headers().Add("Set-Cookie", "a=1");
         w.Headers().Add("Set-Cookie", "b=2");
         (void)w.Write(long_body);
       }},
      {"GET /short", [](ResponseWriter& w, Request&) { Text(w, "ok"); }},
      {"GET /none", [](ResponseWriter& w, Request&) { w.WriteHeader(204); }},
      {"GET /missing", [](ResponseWriter& w, Request&) {
         w.WriteHeader(404);
         (void)w.Write("no");
       }},
      {"GET /stream", [](ResponseWriter& w, Request&) {
         (void)w.Write("first");
         (void)w.Flush();
         (void)w.Write("last");
       }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  const std::string date = "Date: Www, DD Mmm YYYY HH:MM:SS GMT\r\n";
  const std::string long_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Long: " + long_value +
                                 "\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 3000\r\n" + date + "\r\n" +
                                 long_body;
  const std::string short_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" + date + "\r\nok";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Req("GET", "/long"), long_reply},
      {Req("GET", "/short"), short_reply},
      {Req("GET", "/none"), "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
      {Req("GET", "/missing"), "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n" + date + "\r\nno"},
      {Req("GET", "/stream"),
       "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n4\r\nlast\r\n0\r\n\r\n"},
      {Req("HEAD", "/long"), long_reply.substr(0, long_reply.size() - long_body.size())},
      {Req("GET", "/short"), short_reply},
  };
  const std::regex any_date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  auto masked = [&](const std::string& got) { return std::regex_replace(got, any_date, date); };
  // One request at a time, then all of them pipelined in one write.
  Client c(srv.Addr());
  std::string all_requests, all_replies;
  for (const auto& [request, reply] : cases) {
    c.Send(request);
    EXPECT_EQ(masked(c.ReadSome(reply.size())), reply) << request;
    all_requests += request;
    all_replies += reply;
  }
  c.Send(all_requests);
  EXPECT_EQ(masked(c.ReadSome(all_replies.size())), all_replies);
}

// Connections that send each request as soon as the last answer came, as a load
// generator does, keep a set's worker awake between them: every answer is its own
// request's, none is lost while the worker looks for the next, and a shutdown while
// they run still ends the server.
TEST(Server, BackToBackRequestsAreEachAnsweredAndShutdownStillEnds) {
  auto mux = MakeMux({
      {"GET /echo", [](ResponseWriter& w, Request& r) { Text(w, r.Query().Get("n")); }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  auto served = srv.Served();
  // More connections than one set takes, so that sets with several and with one run.
  constexpr int kConns = 24;
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConns; ++i) clients.push_back(std::make_unique<Client>(srv.Addr()));
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kConns; ++i) {
      senders.emplace_back([&, i] {
        for (int k = 0; k < kRounds; ++k) {
          const std::string n = std::to_string(i) + "." + std::to_string(k);
          auto r = clients[i]->Send(Req("GET", "/echo?n=" + n)) ? clients[i]->Read(false, 30s) : std::nullopt;
          if (!r || r->status != 200 || r->body != n) {
            wrong++;
            return;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // Requests still arriving back to back while the server shuts down.
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    for (int k = 0; !stop.load(); ++k) {
      if (!clients[0]->Send(Req("GET", "/echo?n=" + std::to_string(k))) || !clients[0]->Read(false, 30s)) return;
    }
  });
  auto ctx = base::WithTimeout(base::Context::Background(), 30s);
  EXPECT_TRUE(srv.server().Shutdown(ctx.ctx));
  EXPECT_EQ(served.get().error().Message(), "http: Server closed");
  stop = true;
}

// A header larger than one read's first share of the buffer, with a request pipelined
// behind it in the same write, and a request sent in pieces: every one is read whole.
TEST(Server, LargeSplitAndPipelinedHeadersAreReadWhole) {
  auto mux = MakeMux({
      {"GET /size", [](ResponseWriter& w, Request& r) {
         Text(w, std::to_string(r.Headers.Get("X-Pad").size()) + " " + r.Query().Get("n"));
       }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  const std::string pad(20000, 'p');
  c.Send(Req("GET", "/size?n=1", "X-Pad: " + pad + "\r\n") + Req("GET", "/size?n=2"));
  for (const char* want : {"20000 1", "0 2"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  const std::string split = Req("GET", "/size?n=3", "X-Pad: " + pad + "\r\n");
  for (size_t at = 0; at < split.size(); at += 4096) c.Send(split.substr(at, 4096));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "20000 3");
}

// A request's context ends with the request when anything kept hold of it (a copy, a
// child, a callback), and the next request on the same connection still gets one
// that runs; one that nothing kept is never seen ending by anyone.
TEST(Server, ARequestsContextEndsWithItWhenKept) {
  std::mutex mu;
  std::vector<base::Context> kept;
  std::vector<base::CancelableContext> children;
  std::vector<base::DoneRegistration> regs;
  std::promise<void> callback_ran;
  auto mux = MakeMux({
      {"GET /copy", [&](ResponseWriter& w, Request& r) {
         std::lock_guard lock(mu);
         kept.push_back(r.Context());
         Text(w, "kept");
       }},
      {"GET /child", [&](ResponseWriter& w, Request& r) {
         std::lock_guard lock(mu);
         children.push_back(base::WithCancel(r.Context()));
         Text(w, "kept");
       }},
      {"GET /callback", [&](ResponseWriter& w, Request& r) {
         std::lock_guard lock(mu);
         regs.push_back(r.Context().OnDone([&] { callback_ran.set_value(); }));
         Text(w, "kept");
       }},
      {"GET /state", [](ResponseWriter& w, Request& r) { Text(w, r.Context().Done() ? "ended" : "running"); }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  auto get = [&](const char* path) {
    c.Send(Req("GET", path));
    auto r = c.Read();
    return r ? r->body : std::string("no reply");
  };
  auto ended = [&](const char* what) -> bool {
    std::unique_lock lock(mu);
    if (what == std::string_view("copy")) return !kept.empty() && kept.back().WaitFor(60s);
    if (what == std::string_view("child")) return !children.empty() && children.back().ctx.WaitFor(60s);
    lock.unlock();
    return callback_ran.get_future().wait_for(60s) == std::future_status::ready;
  };
  EXPECT_EQ(get("/state"), "running");
  EXPECT_EQ(get("/state"), "running");
  for (const char* what : {"copy", "child", "callback"}) {
    EXPECT_EQ(get((std::string("/") + what).c_str()), "kept") << what;
    EXPECT_TRUE(ended(what)) << what;
    EXPECT_EQ(get("/state"), "running") << what;
  }
}

TEST(Server, ReadsBodiesAndDrainsWhatHandlersLeave) {
  auto mux = MakeMux({
      {"POST /echo",
       [](ResponseWriter& w, Request& r) {
         auto body = r.ReadBody(10);
         if (!body) {
           HttpError(w, body.error().Message(), body.error().Is(ErrBodyTooLarge) ? 413 : 400);
           return;
         }
         Text(w, std::to_string(r.ContentLength) + ":" + *body);
       }},
      {"POST /ignore", [](ResponseWriter& w, Request&) { Text(w, "ignored"); }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  c.Send(Req("POST", "/echo", "Content-Length: 5\r\n", "hello"));
  EXPECT_EQ(c.Read()->body, "5:hello");
  c.Send(Req("POST", "/echo", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read()->body, "-1:abcde");
  c.Send(Req("POST", "/echo", "Content-Length: 11\r\n", "hello world"));
  auto big = c.Read();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "http: request body too large\n");
  // The rest of that body, and an unread one, are skipped before the next request.
  c.Send(Req("POST", "/ignore", "Content-Length: 4\r\n", "abcd") + Req("POST", "/echo", "Content-Length: 1\r\n", "z"));
  EXPECT_EQ(c.Read()->body, "ignored");
  EXPECT_EQ(c.Read()->body, "1:z");
  // A client that waits for 100 Continue gets it when the handler reads.
  c.Send(Req("POST", "/echo", "Content-Length: 2\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(c.ReadSome(25).substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_EQ(c.Read()->body, "2:ok");
}

TEST(Server, AReplyBeforeALargeBodyIsReadReachesTheClient) {
  // The handler answers without reading: far more is left than the server drains, so it
  // closes, but only after reading what the client still sends. More than the socket
  // buffers hold, so that closing at once would reset the connection under the sender.
  auto mux = MakeMux({{"POST /refuse", [](ResponseWriter& w, Request&) { HttpError(w, "too large", 413); }}});
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  const size_t size = 16 << 20;
  EXPECT_TRUE(c.Send(Req("POST", "/refuse", "Content-Length: " + std::to_string(size) + "\r\n", std::string(size, 'x'))));
  auto reply = c.Read(false, std::chrono::seconds(30));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, RefusesMalformedAndOversizedRequests) {
  ServerOptions opts;
  opts.MaxHeaderBytes = 2048;
  auto mux = MakeMux({{"/", [](ResponseWriter& w, Request&) { Text(w, "x"); }}});
  Running srv(mux, opts);
  ASSERT_TRUE(srv.Ok());
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GARBAGE\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // A proxy that reads the last Host would route the request elsewhere than we do.
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      // A name ending at the NUL would be served in place of the one asked for.
      {"GET /docs/a.md%00.png HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    Client c(srv.Addr());
    c.Send(k.bytes);
    auto r = c.Read();
    ASSERT_TRUE(r) << k.bytes.substr(0, 30);
    EXPECT_EQ(r->status, k.status) << k.bytes.substr(0, 30);
    EXPECT_TRUE(c.WaitClosed());
  }
  Client c(srv.Addr());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read()->status, 200);
}

// 200,017 bytes that differ from offset to offset, so a piece out of order shows.
std::string mixedBody() {
  std::string body(200017, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

TEST(Server, StreamsFlushedWritesAndEvents) {
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  std::promise<void> flushed_seen;
  auto seen_flushed = flushed_seen.get_future().share();
  auto mux = MakeMux({
      {"GET /events",
       [seen](ResponseWriter& w, Request&) {
         ASSERT_TRUE(BeginEventStream(w));
         ASSERT_TRUE(WriteComment(w, "connected"));
         seen.wait();  // the client has the comment before the handler goes on
         ASSERT_TRUE(WriteEvent(w, "ping", "{}"));
         ASSERT_TRUE(WriteEvent(w, "", "a\nb"));
         EXPECT_FALSE(WriteEvent(w, "x\ny", "{}"));
       }},
      {"GET /big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(100000, 'b')); }},
      // A piece too large to buffer, then a flush: the client has all of it while the
      // handler still runs.
      {"GET /flushed",
       [seen_flushed](ResponseWriter& w, Request&) {
         EXPECT_TRUE(w.Write(std::string(40000, 'f')));
         EXPECT_TRUE(w.Flush());
         EXPECT_EQ(seen_flushed.wait_for(10s), std::future_status::ready);
       }},
      // Small pieces held back, then one that goes out from the caller's memory behind
      // them, then more small ones: the order and the framing hold, with and without a
      // declared length.
      {"GET /mixed",
       [](ResponseWriter& w, Request& r) {
         if (r.Query().Get("length") == "1") w.Headers().Set("Content-Length", std::to_string(mixedBody().size()));
         const std::string body = mixedBody();
         EXPECT_TRUE(w.Write(std::string_view(body).substr(0, 10)));
         EXPECT_TRUE(w.Write(std::string_view(body).substr(10, 200000)));
         EXPECT_TRUE(w.Write(std::string_view(body).substr(200010)));
       }},
      // A length set once the status is given still declares the body: one too
      // large to buffer goes out with it, not chunked.
      {"GET /late-length",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(201);
         w.Headers().Set("Content-Length", "100000");
         EXPECT_TRUE(w.Write(std::string(100000, 'l')));
       }},
      {"GET /fixed",
       [](ResponseWriter& w, Request&) {
         w.Headers().Set("Content-Length", "3");
         EXPECT_TRUE(w.Write("ab"));
         EXPECT_TRUE(w.Flush());
         EXPECT_TRUE(w.Write("c"));
         EXPECT_TRUE(w.Write("d").error().Is(ErrContentLength));
       }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  c.Send(Req("GET", "/events"));
  std::string head = c.ReadSome(1);
  while (head.find("connected") == std::string::npos) {
    std::string more = c.ReadSome(1, 5s);
    ASSERT_FALSE(more.empty()) << head;
    head += more;
  }
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find(": connected\n\n"), std::string::npos);
  first_seen.set_value();
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.ReadSome(1, 5s);
    ASSERT_FALSE(more.empty()) << rest;
    rest += more;
  }
  EXPECT_NE(rest.find("event: ping\ndata: {}\n\n"), std::string::npos);
  EXPECT_NE(rest.find("data: a\ndata: b\n\n"), std::string::npos);

  c.Send(Req("GET", "/big") + Req("GET", "/fixed"));
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->chunked);  // too big to buffer: streamed
  EXPECT_EQ(big->body, std::string(100000, 'b'));
  auto fixed = c.Read();
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(fixed->chunked);
  EXPECT_EQ(fixed->body, "abc");

  c.Send(Req("GET", "/late-length"));
  auto late = c.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 201);
  EXPECT_FALSE(late->chunked);
  EXPECT_EQ(late->Header("content-length"), "100000");
  EXPECT_EQ(late->body, std::string(100000, 'l'));

  c.Send(Req("GET", "/flushed"));
  std::string flushed;
  while (flushed.find(std::string(40000, 'f')) == std::string::npos) {
    std::string more = c.ReadSome(1, 5s);
    ASSERT_FALSE(more.empty()) << flushed.size();
    flushed += more;
  }
  flushed_seen.set_value();
  while (flushed.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.ReadSome(1, 5s);
    ASSERT_FALSE(more.empty()) << flushed.size();
    flushed += more;
  }

  c.Send(Req("GET", "/mixed") + Req("GET", "/mixed?length=1"));
  for (bool chunked : {true, false}) {
    auto mixed = c.Read();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->chunked, chunked);
    EXPECT_TRUE(mixed->body == mixedBody()) << mixed->body.size();
  }
}

TEST(Server, EnforcesReadLimitsUnlessLifted) {
  ServerOptions opts;
  opts.ReadHeaderTimeout = 100ms;
  opts.ReadTimeout = 150ms;
  opts.IdleTimeout = 100ms;
  auto mux = MakeMux({
      {"GET /wait",
       [](ResponseWriter& w, Request& r) {
         // The whole-request limit ends the context even while the handler runs.
         bool done = r.Context().WaitFor(10s);
         Text(w, done ? "ended" : "running");
       }},
      {"GET /lifted",
       [](ResponseWriter& w, Request& r) {
         EXPECT_TRUE(w.SetReadDeadline(std::nullopt));
         bool done = r.Context().WaitFor(400ms);
         Text(w, done ? "ended" : "running");
       }},
  });
  Running srv(mux, opts);
  ASSERT_TRUE(srv.Ok());
  {
    Client c(srv.Addr());  // a partial request is dropped after the header limit
    c.Send("GET /wait HTTP/1.1\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(srv.Addr());
    c.Send(Req("GET", "/wait"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ended");
  }
  {
    Client c(srv.Addr());
    c.Send(Req("GET", "/lifted"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "running");
    EXPECT_TRUE(c.WaitClosed());  // then the idle limit closes the connection
  }
}

// The write limit counts from the response's first byte: a response that started and
// goes on past it is cut, one whose handler worked long before answering is not.
TEST(Server, EnforcesWriteLimitUnlessLifted) {
  ServerOptions opts;
  opts.WriteTimeout = 100ms;
  auto slow = [](bool lift, bool started) {
    return [lift, started](ResponseWriter& w, Request&) {
      if (lift) {
        EXPECT_TRUE(w.SetWriteDeadline(std::nullopt));
      }
      if (started) {
        EXPECT_TRUE(w.Write("part "));
        EXPECT_TRUE(w.Flush());
      }
      std::this_thread::sleep_for(300ms);
      auto st = w.Write("done");
      if (st) st = w.Flush();
      EXPECT_EQ(!st && st.error().Is(ErrTimeout), started && !lift);
    };
  };
  auto mux = MakeMux({{"GET /slow", slow(false, true)}, {"GET /stream", slow(true, true)},
                      {"GET /late", slow(false, false)}});
  Running srv(mux, opts);
  ASSERT_TRUE(srv.Ok());
  Client a(srv.Addr());
  a.Send(Req("GET", "/slow"));
  auto cut = a.Read();  // past the write limit the rest is never sent
  EXPECT_TRUE(!cut || cut->body.find("done") == std::string::npos);
  for (const char* target : {"/stream", "/late"}) {
    Client b(srv.Addr());
    b.Send(Req("GET", target));
    auto r = b.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_NE(r->body.find("done"), std::string::npos) << target;
  }
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  std::promise<void> entered_p, release_p;
  auto entered = entered_p.get_future();
  auto release = release_p.get_future().share();
  std::atomic<int> hooks{0};
  auto mux = MakeMux({
      {"GET /slow",
       [&entered_p, release](ResponseWriter& w, Request&) {
         entered_p.set_value();
         release.wait();
         Text(w, "finished");
       }},
      {"GET /fast", [](ResponseWriter& w, Request&) { Text(w, "fast"); }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  srv.server().RegisterOnShutdown([&] { hooks++; });
  auto served = srv.Served();
  Client idle(srv.Addr());
  idle.Send(Req("GET", "/fast"));
  ASSERT_EQ(idle.Read()->body, "fast");
  Client busy(srv.Addr());
  busy.Send(Req("GET", "/slow"));
  entered.wait();
  std::string addr = srv.Addr();
  auto shut = std::async(std::launch::async, [&] {
    auto ctx = base::WithTimeout(base::Context::Background(), 10s);
    return srv.server().Shutdown(ctx.ctx);
  });
  EXPECT_TRUE(idle.WaitClosed());  // idle keep-alive connections go at once
  EXPECT_EQ(served.get().error().Message(), "http: Server closed");
  EXPECT_FALSE(Client(addr).Connected());  // no longer accepting
  EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout);
  release_p.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(shut.get());
  EXPECT_EQ(hooks.load(), 1);
}

TEST(Server, AClientThatClosesCancelsItsRequest) {
  std::promise<void> entered_p;
  auto entered = entered_p.get_future();
  std::promise<std::string> ended_p;
  auto ended = ended_p.get_future();
  std::promise<void> release_p;
  auto release = release_p.get_future().share();
  auto mux = MakeMux({
      {"GET /work",
       [&](ResponseWriter&, Request& r) {
         entered_p.set_value();
         // Waits for the cancel, with a deadline far beyond any loaded machine.
         const bool canceled = r.Context().WaitFor(60s);
         ended_p.set_value(canceled ? r.Context().Err().error().Message() : "not canceled");
       }},
      {"GET /stay",
       [release](ResponseWriter& w, Request& r) {
         release.wait();
         Text(w, r.Context().Done() ? "canceled" : "running");
       }},
  });
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  {
    Client gone(srv.Addr());
    gone.Send(Req("GET", "/work"));
    entered.wait();
  }  // the client gives up and closes its connection
  EXPECT_EQ(ended.get(), "context canceled");

  // A client that waits for its answer keeps its request running, however long.
  Client stays(srv.Addr());
  stays.Send(Req("GET", "/stay"));
  release_p.set_value();
  auto r = stays.Read(false, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "running");
}

// A client that stops sending part way through its body but still waits is told what
// was wrong with it: the body's reader meets the end, and the request is not cancelled.
TEST(Server, ABodyCutShortByTheClientIsIncompleteNotCancelled) {
  auto mux = MakeMux({{"POST /upload", [](ResponseWriter& w, Request& r) {
                         std::string got;
                         char buf[64];
                         while (got.size() < 10) {
                           auto n = r.Read(buf, sizeof buf);
                           if (!n || *n == 0) return Text(w, "short read");
                           got.append(buf, *n);
                         }
                         // Long enough for the connection sweeper to have looked many times.
                         const bool canceled = r.Context().WaitFor(2s);
                         auto end = r.Read(buf, sizeof buf);
                         Text(w, std::string(canceled ? "canceled" : "running") + ", " +
                                     (end ? "more" : end.error().Message()));
                       }}});
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  c.Send(Req("POST", "/upload", "Content-Length: 100\r\n", "0123456789"));
  c.CloseWrite();
  auto r = c.Read(false, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "running, unexpected EOF");
}

TEST(Server, ShutdownGivesUpAtTheDeadlineAndCloseDropsEverything) {
  std::promise<void> entered_p;
  auto entered = entered_p.get_future();
  auto mux = MakeMux({{"GET /stuck", [&entered_p](ResponseWriter& w, Request& r) {
                         entered_p.set_value();
                         r.Context().WaitFor(30s);  // until Close ends it
                         Text(w, "late");
                       }}});
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  c.Send(Req("GET", "/stuck"));
  entered.wait();
  auto ctx = base::WithTimeout(base::Context::Background(), 100ms);
  auto st = srv.server().Shutdown(ctx.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  srv.server().Close();
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, HandlerExceptionsBecome500) {
  auto mux = MakeMux({{"GET /throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); }}});
  Running srv(mux);
  ASSERT_TRUE(srv.Ok());
  Client c(srv.Addr());
  c.Send(Req("GET", "/throw"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.WaitClosed());
}

// Every request here is one a client may send to break the server; each must end
// at most its own connection, and the server must go on answering.
TEST(Server, HostileRequestsEndOnlyTheirConnection) {
  auto mux = MakeMux({
      {"GET /healthz", [](ResponseWriter& w, Request&) { Text(w, "ok"); }},
      {"POST /echo",
       [](ResponseWriter& w, Request& r) {
         auto body = r.ReadBody(1 << 20);
         if (!body) return HttpError(w, body.error().Message(), 400);
         Text(w, *body);
       }},
      {"GET /ws",
       [](ResponseWriter& w, Request& r) {
         UpgradeOptions opts;
         opts.ReadLimit = 1024;
         auto ws = UpgradeWebSocket(w, r, opts);
         if (!ws) return;
         while (auto msg = (*ws)->Read()) (void)(*ws)->WriteText(*msg, 2s);
       }},
  });
  Running srv(mux);  // the default limits: 1 MiB of header
  ASSERT_TRUE(srv.Ok());
  auto healthy = [&] {
    Client c(srv.Addr());
    c.Send(Req("GET", "/healthz"));
    auto r = c.Read();
    return r && r->status == 200 && r->body == "ok";
  };
  const std::string ws_head =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // A masked text frame whose 64-bit length says 2^63 - 1 bytes follow.
  const std::string endless_frame = std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x12\x34\x56\x78", 14);
  struct Case {
    std::string name;
    std::string request;
    std::string frame;  // raw bytes sent after a 101; empty: a masked "hi" that must come back
    int status;         // 0: the server only closes the connection
  } cases[] = {
      // One field may be as long as the whole header limit allows.
      {"field name of 65,535 bytes", Req("GET", "/healthz", std::string(65535, 'a') + ": 1\r\n"), "", 200},
      {"field value of 200,000 bytes", Req("GET", "/healthz", "X-Big: " + std::string(200000, 'v') + "\r\n"), "",
       200},
      {"header over 1 MiB", Req("GET", "/healthz", "X-Big: " + std::string((1 << 20) + 16, 'v') + "\r\n"), "", 431},
      {"chunk size past 64 bits", Req("POST", "/echo", chunked, "fffffffffffffffff\r\nabc\r\n0\r\n\r\n"), "", 400},
      {"chunk size that is no number", Req("POST", "/echo", chunked, "zz\r\nabc\r\n0\r\n\r\n"), "", 400},
      {"chunk size line without end",
       Req("POST", "/echo", chunked, "1;" + std::string(3 << 20, 'e')), "", 400},
      {"trailer field name of 70,000 bytes",
       Req("POST", "/echo", chunked, "3\r\nabc\r\n0\r\n" + std::string(70000, 't') + ": 1\r\n\r\n"), "", 200},
      {"WebSocket handshake with a field of 70,000 bytes",
       Req("GET", "/ws", ws_head + "X-Big: " + std::string(70000, 'w') + "\r\n"), "", 101},
      {"unmasked WebSocket frame", Req("GET", "/ws", ws_head), "\x81\x02hi", 101},
      {"WebSocket frame of a reserved opcode", Req("GET", "/ws", ws_head), "\x83\x80\x12\x34\x56\x78", 101},
      {"WebSocket frame longer than memory", Req("GET", "/ws", ws_head), endless_frame, 101},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      Client c(srv.Addr());
      c.Send(k.request);
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      if (k.status == 101 && k.frame.empty()) {
        c.SendFrame(1, "hi");
        auto f = c.ReadFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->second, "hi");
      } else {
        if (k.status == 101) c.Send(k.frame);
        if (k.status != 200) {
          EXPECT_TRUE(c.WaitClosed());
        }
      }
    }
    EXPECT_TRUE(healthy());
  }
}

// Connections that wait (never sent a byte, or between keep-alive requests) cost no
// thread: with thousands open a new request is answered, streams and WebSockets
// work, more streams than cores do not hold up ordinary requests, and the threads
// started for a burst end once it is over.
TEST(Server, IdleConnectionsHoldNoThreads) {
  const size_t n = ConnectionBudget(2000);
  // Far more connections than the bound on threads below, whatever the limit allows.
  if (n < 200) GTEST_SKIP() << "open-file limit too low for 400 descriptors";
  // More long streams than the workers the pool starts at once for a queue.
  const int streams = 8 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 4;
  std::atomic<int> streaming{0};
  auto mux = MakeMux({
      {"GET /healthz", [](ResponseWriter& w, Request&) { Text(w, "ok"); }},
      {"GET /events",
       [&streaming](ResponseWriter& w, Request& r) {
         streaming++;  // before the client can see the stream
         if (BeginEventStream(w) && WriteComment(w, "connected")) {
           // Until a write finds the client gone, or the server closes.
           while (!r.Context().WaitFor(50ms) && WriteComment(w, "ping")) {
           }
         }
         streaming--;
       }},
      {"GET /ws",
       [](ResponseWriter& w, Request& r) {
         auto ws = UpgradeWebSocket(w, r);
         if (!ws) return;
         while (auto msg = (*ws)->Read()) (void)(*ws)->WriteText(*msg, 2s);
       }},
  });
  ServerOptions opts;
  opts.ReadHeaderTimeout = 60s;  // the bare connections stay for the whole test
  opts.ReadTimeout = 0ms;        // so do the streams
  Running srv(mux, opts);
  ASSERT_TRUE(srv.Ok());
  ASSERT_TRUE(Healthy(srv.Addr()));
  const int baseline = ThreadCount();
  // A bound far below one thread per connection, with room for the workers a machine
  // of this size keeps, the streams and the WebSocket layer.
  const int bound = baseline + 2 * static_cast<int>(std::thread::hardware_concurrency()) + streams + 16;

  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<Client>(srv.Addr());
    ASSERT_TRUE(c->Connected()) << i;
    if (i % 2 == 0) {  // half of them are keep-alive connections after one request
      c->Send(Req("GET", "/healthz"));
      auto r = c->Read();
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->status, 200);
    }
    idle.push_back(std::move(c));
  }
  EXPECT_TRUE(Healthy(srv.Addr()));
  EXPECT_LE(ThreadCount(), bound);

  // Long streams, more of them than the machine has cores.
  std::vector<std::unique_ptr<Client>> events;
  for (int i = 0; i < streams; ++i) {
    auto c = std::make_unique<Client>(srv.Addr());
    c->Send(Req("GET", "/events"));
    std::string got;
    while (got.find(": connected") == std::string::npos) {
      std::string more = c->ReadSome(1, 5s);
      ASSERT_FALSE(more.empty()) << "stream " << i << ": " << got;
      got += more;
    }
    events.push_back(std::move(c));
  }
  EXPECT_EQ(streaming.load(), streams);
  EXPECT_TRUE(Healthy(srv.Addr()));
  {
    Client ws(srv.Addr());
    ws.Send(Req("GET", "/ws",
                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    auto r = ws.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    ws.SendFrame(1, "hi");
    auto f = ws.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second, "hi");
  }
  // A keep-alive connection that waited among the others is served again.
  idle[0]->Send(Req("GET", "/healthz"));
  auto again = idle[0]->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
  EXPECT_LE(ThreadCount(), bound);

  idle.clear();
  events.clear();
  for (int i = 0; i < 100 && streaming.load() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(streaming.load(), 0);
  // The workers started for the streams end after a quiet spell; those a machine of
  // this size keeps may stay (the WebSocket layer's thread too).
  EXPECT_LE(ThreadsFallTo(baseline + static_cast<int>(std::thread::hardware_concurrency()) + 2),
            baseline + static_cast<int>(std::thread::hardware_concurrency()) + 2);
  EXPECT_TRUE(Healthy(srv.Addr()));
}

// GET /block holds its worker until Release() (or two minutes, so a failing test
// still ends), counting the handlers held; GET /healthz answers at once.
struct BlockingRoutes {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  std::shared_ptr<Mux> mux = MakeMux({
      {"GET /healthz", [](ResponseWriter& w, Request&) { Text(w, "ok"); }},
      {"GET /block",
       [this, release = release](ResponseWriter& w, Request&) {
         {
           std::lock_guard lk(mu);
           ++held;
         }
         cv.notify_all();
         release.wait_for(120s);
         Text(w, "released");
       }},
  });
  bool WaitHeld(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 120s, [&] { return held >= n; });
  }
  void Release() { release_p.set_value(); }
};

// Connections are shared out among the server's workers: while handlers hold as many
// workers as the machine has processors (and so some worker of every group), every
// other connection, open before the handlers blocked or opened after, is answered.
TEST(Server, HandlersThatBlockLeaveEveryOtherConnectionServed) {
  const int blockers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  BlockingRoutes routes;
  Running srv(routes.mux);
  ASSERT_TRUE(srv.Ok());
  // Keep-alive connections that had a request served before the handlers blocked.
  std::vector<std::unique_ptr<Client>> before;
  for (int i = 0; i < 2 * blockers; ++i) {
    before.push_back(std::make_unique<Client>(srv.Addr()));
    before.back()->Send(Req("GET", "/healthz"));
    auto r = before.back()->Read();
    ASSERT_TRUE(r) << i;
  }
  std::vector<std::unique_ptr<Client>> blocking;
  for (int i = 0; i < blockers; ++i) {
    blocking.push_back(std::make_unique<Client>(srv.Addr()));
    blocking.back()->Send(Req("GET", "/block"));
  }
  ASSERT_TRUE(routes.WaitHeld(blockers));
  std::vector<std::unique_ptr<Client>> after;
  for (int i = 0; i < 4 * blockers; ++i) after.push_back(std::make_unique<Client>(srv.Addr()));
  for (int round = 0; round < 2; ++round) {
    for (auto* group : {&before, &after}) {
      for (auto& c : *group) ASSERT_TRUE(c->Send(Req("GET", "/healthz")));
      for (size_t i = 0; i < group->size(); ++i) {
        auto r = (*group)[i]->Read(false, 30s);
        ASSERT_TRUE(r) << "round " << round << ", connection " << i;
        EXPECT_EQ(r->body, "ok");
      }
    }
  }
  routes.Release();
  for (auto& c : blocking) {
    auto r = c->Read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

// A worker started for a set whose only worker a handler holds ends once that one is
// back, though requests keep coming: two workers waiting on one set would each be
// woken for its events.
TEST(Server, AWorkerStartedForAHeldSetEndsOnceOneIsEnoughAgain) {
  BlockingRoutes routes;
  Running srv(routes.mux);
  ASSERT_TRUE(srv.Ok());
  // One set's worth: the first connections all join the first set.
  Client blocker(srv.Addr());
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 15; ++i) others.push_back(std::make_unique<Client>(srv.Addr()));
  auto round = [&] {
    for (auto& c : others) {
      if (!c->Send(Req("GET", "/healthz"))) return false;
    }
    for (auto& c : others) {
      auto r = c->Read(false, 30s);
      if (!r || r->body != "ok") return false;
    }
    return true;
  };
  ASSERT_TRUE(round());
  blocker.Send(Req("GET", "/block"));
  ASSERT_TRUE(routes.WaitHeld(1));
  // Served while the set's first worker is held, so the set has at least two. On a
  // loaded machine the stall watch may have started the second one already in the first
  // round, so the count is taken here rather than before the block.
  ASSERT_TRUE(round());
  const int held = ThreadCount();
  routes.Release();
  auto r = blocker.Read(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  int now = ThreadCount();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (now >= held && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(round());
    now = ThreadCount();
  }
  EXPECT_LT(now, held);
}

// A client that sends its header a byte at a time is dropped when the header limit
// passes, however steadily it sends; while hundreds do so, others are served.
TEST(Server, SlowHeadersAreDroppedAtTheHeaderLimit) {
  const size_t n = ConnectionBudget(500);
  ServerOptions opts;
  opts.ReadHeaderTimeout = 300ms;
  auto mux = MakeMux({{"GET /healthz", [](ResponseWriter& w, Request&) { Text(w, "ok"); }}});
  Running srv(mux, opts);
  ASSERT_TRUE(srv.Ok());
  ASSERT_TRUE(Healthy(srv.Addr()));
  const int baseline = ThreadCount();
  std::vector<std::unique_ptr<Client>> slow;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<Client>(srv.Addr());
    ASSERT_TRUE(c->Connected());
    c->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(std::move(c));
  }
  // One byte per connection every 50 ms, for well past the limit.
  for (int round = 0; round < 20; ++round) {
    for (auto& c : slow) c->Send("a");
    if (round == 2) {
      EXPECT_TRUE(Healthy(srv.Addr()));
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(ThreadCount(), baseline + 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8);
  size_t closed = 0;
  for (auto& c : slow) closed += c->WaitClosed(5s) ? 1 : 0;
  EXPECT_EQ(closed, slow.size());
  EXPECT_TRUE(Healthy(srv.Addr()));
}

TEST(Server, ListensOnIPv6AndReportsListenErrors) {
  auto mux = MakeMux({{"GET /", [](ResponseWriter& w, Request& r) { Text(w, r.RemoteAddr); }}});
  {
    Running v6(mux, {}, "[::1]:0");
    if (v6.Ok()) {
      EXPECT_TRUE(base::HasPrefix(v6.Addr(), "[::1]:")) << v6.Addr();
      Client c(v6.Addr());
      c.Send(Req("GET", "/"));
      EXPECT_TRUE(base::HasPrefix(c.Read()->body, "[::1]:"));
    }
  }
  Running first(mux);
  ASSERT_TRUE(first.Ok());
  Server second([](ResponseWriter&, Request&) {});
  auto st = second.Listen(first.Addr());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + first.Addr() + ": bind: Address already in use");
  for (const char* bad : {"127.0.0.1", "::1:80", "127.0.0.1:http", "127.0.0.1:70000", "no.such.host.invalid:0"}) {
    Server s([](ResponseWriter&, Request&) {});
    EXPECT_FALSE(s.Listen(bad)) << bad;
  }
}

}  // namespace
}  // namespace zar::net
