// A stand-in worker child for the pool tests. It speaks the protocol with the house
// reader and writer and serves scripted kinds; every step is appended to a log file so
// a test can see which child did what.
//   --proto N          hello with protocol N (1)
//   --kinds a,b        hello with these kinds (the five worker kinds)
//   --no-hello         never greets
//   --wrong-id-at N    answers call N with id N-1
//   --warm-fails       answers "warm" with an error
//   --log FILE         where the steps go
//   --real             jobs::Serve with jobs::Local, as `zar worker` does
// Kinds: "echo" (data = path), "fail" (error "boom"), "die" (exits 3), "hang" (never
// answers), "block" (answers once the file at path exists), "pid" (data = its pid),
// "warm" (empty answer); anything else is run by jobs::Local.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "jobs/protocol.h"
#include "jobs/runner.h"

namespace {

std::string log_path;

void note(const std::string& what) {
  if (log_path.empty()) return;
  std::string line = std::to_string(::getpid()) + " " + what + "\n";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  using namespace zar;
  int64_t proto = jobs::kProtocol;
  std::vector<std::string> kinds = jobs::Kinds();
  bool no_hello = false, warm_fails = false, real = false;
  uint64_t wrong_id_at = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--proto") proto = std::stoll(next), ++i;
    else if (a == "--kinds") kinds = base::Split(next, ","), ++i;
    else if (a == "--no-hello") no_hello = true;
    else if (a == "--wrong-id-at") wrong_id_at = std::stoull(next), ++i;
    else if (a == "--warm-fails") warm_fails = true;
    else if (a == "--log") log_path = next, ++i;
    else if (a == "--real") real = true;
  }
  note("start");
  if (real) {
    jobs::Local local;
    auto st = jobs::Serve(base::Context::Background(), 0, std::cout, local);
    if (!st) {
      std::cerr << "zar: worker: " << st.error().Message() << "\n";
      return 1;
    }
    return 0;
  }
  if (no_hello) {
    for (;;) ::pause();
  }
  auto send = [](const auto& msg) {
    auto line = jobs::messageLine(msg);
    if (!line) return false;
    return ::write(1, line->data(), line->size()) == static_cast<ssize_t>(line->size());
  };
  jobs::Hello hello{proto, "test", ::getpid(), kinds};
  if (!send(hello)) return 1;
  jobs::ValueReader in(0);
  for (;;) {
    jobs::Call call;
    if (auto st = in.Read(call); !st) {
      note("eof");
      return 0;
    }
    const std::string& kind = call.Req.Kind;
    note("call " + std::to_string(call.ID) + " " + kind);
    jobs::Reply rep;
    rep.ID = wrong_id_at != 0 && call.ID == wrong_id_at ? call.ID - 1 : call.ID;
    if (kind == "echo") {
      rep.Data.bytes = call.Req.Path;
      rep.Type = "text/plain";
    } else if (kind == "fail") {
      rep.Error = "boom";
    } else if (kind == "die") {
      ::_exit(3);
    } else if (kind == "hang") {
      for (;;) ::pause();
    } else if (kind == "block") {
      while (!exists(call.Req.Path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      rep.Data.bytes = "unblocked";
    } else if (kind == "pid") {
      rep.Data.bytes = std::to_string(::getpid());
    } else if (kind == "warm") {
      if (warm_fails) rep.Error = "warm failed";
    } else {
      jobs::Local local;
      auto res = local.Run(base::Context::Background(), call.Req);
      if (res) {
        rep.Data.bytes = res->Data;
        rep.Type = res->Type;
      } else {
        rep.Error = res.error().Message();
      }
    }
    if (!send(rep)) return 1;
    note("replied " + std::to_string(call.ID));
  }
}
