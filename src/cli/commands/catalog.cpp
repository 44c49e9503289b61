#include "cli/commands/catalog.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include "app/engine.h"
#include "base/pathutil.h"
#include "base/json.h"
#include "cli/commands/engine_scope.h"
#include "cli/dispatch.h"

namespace zar::cli {

namespace {

// The text form: records as {Name:value ...}, lists as [a b], maps as map[k:v] by key.
struct TextForm {
  std::ostringstream out;

  void value(const std::string& s) { out << s; }
  void value(int64_t n) { out << n; }
  void value(bool b) { out << (b ? "true" : "false"); }
  void value(const std::vector<std::string>& list) {
    out << '[';
    for (size_t i = 0; i < list.size(); ++i) out << (i ? " " : "") << list[i];
    out << ']';
  }
  void value(const std::map<std::string, std::vector<std::string>>& m) {
    out << "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      out << (first ? "" : " ") << k << ':';
      value(v);
      first = false;
    }
    out << ']';
  }
  // A free-form value: an object as a map, null as nothing in it.
  void free(const json::Value& v, bool top) {
    if (v.IsNull()) {
      out << (top ? "map[]" : "<nil>");
    } else if (v.IsObject()) {
      std::vector<std::pair<std::string, const json::Value*>> members;
      for (const auto& [k, m] : v.Members()) members.emplace_back(k, &m);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out << "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        out << (i ? " " : "") << members[i].first << ':';
        free(*members[i].second, false);
      }
      out << ']';
    } else if (v.IsArray()) {
      out << '[';
      for (size_t i = 0; i < v.Size(); ++i) {
        out << (i ? " " : "");
        free(v[i], false);
      }
      out << ']';
    } else if (v.IsString()) {
      out << v.AsString();
    } else {
      out << json::Encode(v).value_or("");
    }
  }
  template <class T>
  TextForm& field(std::string_view name, const T& v, bool first = false) {
    out << (first ? "" : " ") << name << ':';
    value(v);
    return *this;
  }

  void value(const catalog::RunStatus& r) {
    out << '{';
    field("ID", r.ID, true).field("Phase", r.Phase).field("State", r.State).field("CursorVolume", r.CursorVolume);
    field("CursorPath", r.CursorPath).field("Eligible", r.Eligible).field("Processed", r.Processed);
    field("Unchanged", r.Unchanged).field("IndexedItems", r.IndexedItems).field("Failed", r.Failed);
    field("CurrentSource", r.CurrentSource).field("RecentErrors", r.RecentErrors).field("UpdatedAt", r.UpdatedAt);
    out << '}';
  }
  void value(const app::CatalogSummary& s) {
    out << "{CatalogConfig:{";
    field("ID", s.ID, true).field("ProviderID", s.ProviderID).field("Scopes", s.Scopes).field("Enabled", s.Enabled);
    field("ActiveRun", s.ActiveRun);
    // A reference to the extractor: shown as a token, never its content.
    out << "} Provider:";
    if (s.Provider) {
      out << "0x" << std::hex << reinterpret_cast<uintptr_t>(&*s.Provider) << std::dec;
    } else {
      out << "<nil>";
    }
    field("Available", s.Available);
    out << '}';
  }
  void value(const catalog::Hit& h) {
    out << '{';
    field("CatalogID", h.CatalogID, true).field("ProviderID", h.ProviderID).field("Volume", h.Volume);
    field("Path", h.Path).field("SourceHash", h.SourceHash).field("SourceStatus", h.SourceStatus);
    field("Locator", h.Locator).field("ParentLocator", h.ParentLocator).field("Ordinal", h.Ordinal);
    field("Title", h.Title).field("Kind", h.Kind).field("SourceTitle", h.SourceTitle);
    out << " Metadata:";
    free(h.Metadata, true);
    field("Cursor", h.Cursor);
    out << '}';
  }
  void value(const catalog::SearchPage& p) {
    out << "{Items:[";
    for (size_t i = 0; i < p.Items.size(); ++i) {
      if (i) out << ' ';
      value(p.Items[i]);
    }
    out << ']';
    field("NextCursor", p.NextCursor);
    out << '}';
  }
  void value(const std::vector<app::CatalogSummary>& list) {
    out << '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out << ' ';
      value(list[i]);
    }
    out << ']';
  }
};

// The control subcommands' answer.
struct ControlState {
  std::string State;
  static constexpr auto JsonFields() { return json::Fields(json::Field("state", &ControlState::State)); }
};

struct Printer {
  std::ostream& out;
  std::ostream& err;
  bool json;

  template <class T>
  int print(const T& v) {
    if (json) {
      auto text = json::Encode(v);
      if (!text) {
        err << text.error().Message() << "\n";
        return 0;
      }
      out << *text << "\n";
      return 0;
    }
    TextForm t;
    t.value(v);
    out << t.out.str() << "\n";
    return 0;
  }
  int print(const ControlState& c) {
    if (!json) {
      out << "map[state:" << c.State << "]\n";
      return 0;
    }
    auto text = json::Encode(c);
    if (!text) {
      err << text.error().Message() << "\n";
      return 0;
    }
    out << *text << "\n";
    return 0;
  }
};

int engineFailure(std::ostream& err, const Error& e) {
  err << e.Message() << "\n";
  return 1;
}

int configure(Printer& p, std::ostream& err, app::ProjectCatalogs& catalogs, std::span<const std::string> args) {
  app::CatalogConfig cfg;
  cfg.ID = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--provider" && i + 1 < args.size()) {
      cfg.ProviderID = args[++i];
    } else if (w.starts_with("--provider=")) {
      cfg.ProviderID = w.substr(11);
    } else if ((w == "--scope" && i + 1 < args.size()) || w.starts_with("--scope=")) {
      const std::string scope = w == "--scope" ? args[++i] : w.substr(8);
      if (Status st = appendCatalogScope(cfg, scope); !st) {
        err << st.error().Message() << "\n";
        return 2;
      }
    } else if (w == "--enable") {
      cfg.Enabled = true;
    } else if (w != "--json") {
      err << "zar: unknown catalog option " << w << "\n";
      return 2;
    }
  }
  auto made = catalogs.ConfigureCatalog(cfg);
  if (!made) return engineFailure(err, made.error());
  return p.print(*made);
}

}  // namespace

Status appendCatalogScope(app::CatalogConfig& cfg, std::string_view scope) {
  const size_t eq = scope.find('=');
  if (eq == std::string_view::npos || eq == 0) return Fail("catalog scope must be VOLUME=PATH");
  cfg.Scopes[std::string(scope.substr(0, eq))].emplace_back(scope.substr(eq + 1));
  return {};
}

int cmdCatalog(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.empty()) {
    err << "zar: usage: zar catalog list|configure|run|status|pause|resume|cancel|search\n";
    return 2;
  }
  // The folder as given: no search upwards for the project.
  std::string dir = root;
  if (dir.empty()) {
    auto wd = base::Abs(".");
    if (!wd) {
      err << "zar: " << wd.error().Message() << "\n";
      return 1;
    }
    dir = *wd;
  }
  auto opened = app::Engine::Open(dir);
  if (!opened) {
    err << "zar: " << opened.error().Message() << "\n";
    return 1;
  }
  EngineScope eng(std::move(*opened), err);
  app::ProjectCatalogs& catalogs = eng->Catalogs();
  Printer p{out, err, std::find(args.begin(), args.end(), "--json") != args.end()};

  const std::string& sub = args[0];
  const bool has_id = args.size() > 1;
  if (sub == "list") {
    auto list = catalogs.Catalogs();
    if (!list) return engineFailure(err, list.error());
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return p.print(*list);
  }
  if (sub == "run" || sub == "status") {
    if (!has_id) {
      err << "zar: catalog " << sub << " ID\n";
      return 2;
    }
    auto run = sub == "run" ? catalogs.StartCatalogRun(args[1]) : catalogs.CatalogRun(args[1]);
    if (!run) return engineFailure(err, run.error());
    return p.print(*run);
  }
  if (sub == "pause" || sub == "resume" || sub == "cancel") {
    if (!has_id) {
      err << "zar: catalog " << sub << " ID\n";
      return 2;
    }
    if (Status st = catalogs.ControlCatalogRun(args[1], sub); !st) return engineFailure(err, st.error());
    return p.print(ControlState{sub});
  }
  if (sub == "search") {
    std::string query;
    bool any_word = false;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--json") continue;
      if (any_word) query += ' ';
      query += args[i];
      any_word = true;
    }
    if (!has_id || !any_word) {
      err << "zar: catalog search ID QUERY [--json]\n";
      return 2;
    }
    auto page = catalogs.catalogPage(args[1], query, "", 50, false);
    if (!page) return engineFailure(err, page.error());
    return p.print(*page);
  }
  if (sub == "configure") {
    if (!has_id) {
      err << "zar: catalog configure ID --provider PLUGIN/EXTRACTOR [--scope VOLUME=PATH] [--enable]\n";
      return 2;
    }
    return configure(p, err, catalogs, args);
  }
  err << "zar: unknown catalog command " << sub << "\n";
  return 2;
}

int runCatalog(const Invocation& inv) { return cmdCatalog(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
