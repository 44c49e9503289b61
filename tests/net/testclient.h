// A raw-socket HTTP/1.1 and WebSocket client for the server tests: it writes exactly
// the bytes a test gives and parses replies strictly, so framing faults show.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace zar::net::testing {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class Client {
 public:
  // Connects to "host:port" or "[v6]:port"; aborts the test on failure.
  explicit Client(const std::string& addr);
  ~Client();
  bool Connected() const { return fd_ >= 0; }
  // True when every byte was taken (false when the server reset the connection).
  bool Send(const std::string& bytes);
  // Reads one reply; nullopt when the connection closed or timeout passed first.
  // head_only: the request was HEAD (no body follows whatever the headers say).
  std::optional<Reply> Read(bool head_only = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until at least n bytes are buffered (or close/timeout); returns and consumes them all.
  std::string ReadSome(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the sending side only; replies can still be read.
  void CloseWrite();
  // True when the server closed the connection within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a masked WebSocket frame.
  void SendFrame(int opcode, const std::string& payload);
  // Reads one WebSocket frame: opcode and payload; nullopt on close/timeout.
  std::optional<std::pair<int, std::string>> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);
  bool need(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// A request with the usual headers: "GET /p HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n" + body.
std::string Req(const std::string& method, const std::string& target, const std::string& extra = "",
                const std::string& body = "");

}  // namespace zar::net::testing
