// The project's declared outbound services: one record per outside service the program
// or the browser showing it may contact, with what it is for and what offline means.
// The records, the sources other rooms fill in (each empty until its owner sets it),
// the record of one sync remote and the endpoint form that keeps credentials out of
// every record. Plain values and pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "remotes/records.h"

namespace zar::app {

struct DeclaredService {
  std::string ID;
  std::string Purpose;
  std::string Provider;
  std::string Endpoint;
  std::string Attribution;
  std::string Consequence;
  std::string Offline;

  bool operator==(const DeclaredService&) const = default;
  static constexpr auto JsonFields() {
    using json::Field, json::OmitEmpty;
    return json::Fields(Field("id", &DeclaredService::ID), Field("purpose", &DeclaredService::Purpose),
                        Field("provider", &DeclaredService::Provider),
                        Field("endpoint", &DeclaredService::Endpoint, OmitEmpty),
                        Field("attribution", &DeclaredService::Attribution, OmitEmpty),
                        Field("consequence", &DeclaredService::Consequence),
                        Field("offline", &DeclaredService::Offline));
  }
};

// One model of the model list, as far as the list of services needs it.
struct ServiceModel {
  std::string Name;
  std::string Source;  // where it is downloaded from, as the model list reports it
  bool Present = false;
  bool Downloadable = false;
};

// The hosts one plugin's HTTP client may call, its endpoint text already formatted.
struct PluginHTTPService {
  std::string PluginID;
  std::string Endpoint;
};

// One origin of the web collections' declared-service list.
struct CollectionService {
  std::string ID;
  std::string Purpose;
  std::string Origin;
};

// Where the records of the other subsystems come from. A source left unset, or one that
// fails, contributes nothing: the model catalogue, the sync remotes, the plugin host and
// the web collections set theirs when their rooms exist, and none is set before then.
// Each is called without the main lock held.
struct ServiceSources {
  std::function<std::vector<ServiceModel>()> Models;
  std::function<Result<std::vector<remotes::Remote>>()> Remotes;
  std::function<Result<std::vector<PluginHTTPService>>()> PluginHTTP;  // in plugin id order
  std::function<std::vector<CollectionService>()> Collections;         // in file order
};

// The record of one sync remote; false for an unknown provider or a "folder" remote.
std::pair<DeclaredService, bool> syncRemoteService(const remotes::Remote& remote);

// The address trimmed, with any user information before the host and any query cut:
// remote endpoints and hub addresses are typed into stored settings and may carry a
// password or a token.
std::string publicEndpoint(std::string_view address);

}  // namespace zar::app
