// The hub's HTTP API under /hub/v1/: Server holds the open store and the three room
// registries, and its Handler is the one handler the hub process serves. Every request
// passes the gate (no-store, the protocol header, the request signature) before a
// route runs; successes are JSON records or empty 204 answers, every refusal a JSON
// object whose one member `error` holds the message. The handler keeps no state between
// requests and no lock of its own: the store's transactions and the registries' locks
// make it safe to serve many requests at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/records.h"
#include "hub/registry.h"
#include "hub/store.h"
#include "hub/wire.h"
#include "net/http.h"

namespace zar::net {
class WebSocket;
}  // namespace zar::net

namespace zar::hub {

// The features a hub of this version offers, in the order clients are shown them.
const std::vector<std::string>& HubFeatures();

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use NewServer.
  explicit Server(std::shared_ptr<Store> store);

  // The gate around the six routes. The handler keeps a server made by NewServer alive.
  net::Handler Handler();

  Store& store() { return *store_; }
  Notifier& notify() { return notify_; }
  PresenceRegistry& presence() { return *presence_; }
  LiveDocRegistry& livedoc() { return livedoc_; }
  // Ends every open event socket: a graceful shutdown would otherwise wait out its
  // grace period for connections that never end by themselves.
  void EndEventSockets();

  // One request behind the gate; the route handlers take it whole.
  struct call;

 private:
  void handleStatus(call& c);
  void handleCapabilities(call& c);
  void handleRooms(call& c);
  void handleRoomSub(call& c);
  void handleInvites(call& c);
  void handleBlobs(call& c);

  void handleJoin(call& c, const std::string& room);
  void handleChangeset(call& c, const std::string& room);
  void handleMembers(call& c, const std::string& room);
  void handleInvitesOfRoom(call& c, const std::string& room);
  void handleRevisions(call& c, const std::string& room);
  void handleRevokeInvite(call& c, const std::string& token);
  void handleAcceptInvite(call& c, const std::string& token);
  void handleBlobGet(call& c, const std::string& room, const std::string& hash);
  // The room event socket takes the connection over here and runs its whole life: the
  // replay, then the writer loop on this thread beside one reader task (events.cpp).
  void handleRoomEvents(call& c, const std::string& room);
  // One socket's state shared by its writer loop, its reader task and the handlers.
  struct eventConn;
  void runRoomEvents(net::ResponseWriter& w, net::Request& r, const std::string& room, const Credentials& who);
  void readEvents(eventConn& ec, net::WebSocket& ws);
  void handleHeartbeat(eventConn& ec, const json::Value& msg);
  void handleLiveDocJoin(eventConn& ec, const json::Value& msg);
  void handleLiveDocLeave(eventConn& ec, const json::Value& msg);
  void handleLiveDocSync(eventConn& ec, const json::Value& msg);
  void handleLiveDocCursor(eventConn& ec, const json::Value& msg);
  void handleLiveDocSelection(eventConn& ec, const json::Value& msg);
  // room_creators: who may create rooms (all when the setting is blank).
  bool mayCreateRoom(call& c, std::string_view person);

  // The verified identity, or an answered 403 "not a member" and false.
  bool requireIdentity(call& c, Credentials& out);
  bool requireRoomRead(call& c, const std::string& room, Credentials& who);
  bool requireBlobRead(call& c, std::string& room, Credentials& who);
  bool requireBlobWrite(call& c, std::string& room, Credentials& who);

  std::shared_ptr<Store> store_;
  Notifier notify_;
  std::unique_ptr<PresenceRegistry> presence_;
  LiveDocRegistry livedoc_;
  std::mutex sockets_mu_;
  std::map<uint64_t, base::CancelFunc> sockets_;  // open event sockets by connection id
};

// A server over store with a 60-second presence lease, whose sweep task starts at once.
std::shared_ptr<Server> NewServer(std::shared_ptr<Store> store);

// A signed decimal integer at the start of s; what follows it is ignored.
std::optional<int64_t> leadingInt(std::string_view s);
// The protocol header trimmed is empty or exactly this hub's protocol.
bool checkProtocol(const net::Request& r);
// Content-Type application/json, the status, then v as JSON and a line break.
template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& v) {
  auto text = json::Encode(v);
  w.Headers().Set("Content-Type", "application/json");
  if (!text) {
    w.WriteHeader(500);
    (void)w.Write("{\"error\":\"cannot encode answer\"}\n");
    return;
  }
  w.WriteHeader(status);
  text->push_back('\n');
  (void)w.Write(*text);
}
// The error body with status.
void writeError(net::ResponseWriter& w, int status, std::string_view message);
// Authorisation failures by sentinel (wrapped or not) with their fixed texts; any other
// error 400 with its own text.
void writeAuthOrBadRequest(net::ResponseWriter& w, const Error& err);
// The quota refusal 507 with its full text; any other upload failure 500.
void writeBlobPutError(net::ResponseWriter& w, const Error& err);

}  // namespace zar::hub
