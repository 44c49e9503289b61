// The host report and the desktop openers: which applications on the operator's machine
// can open project files (a built-in catalogue plus the openers enabled plugins
// declare), opening a file or folder in one of them, and showing a path in the file
// manager; the report also carries diagnostic rows about the media modules and the
// machine. Every call probes afresh; nothing is cached.
//
// No shared state: every function may run on any thread at once. Programs are started
// without a shell, the arguments as a vector, detached from us (init reaps them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::host {

inline const Sentinel ErrUnknownApp{"unknown host app"};
inline const Sentinel ErrCannotOpen{"host app cannot open files"};
inline const Sentinel ErrNotPresent{"host app not present"};
inline const Sentinel ErrWrongFile{"host app does not open this file"};

// One opener declared by an enabled plugin.
struct PluginOpener {
  std::string ID;
  std::string Name;
  std::string Note;
  std::string PluginID;
  std::vector<std::string> Names;  // executable names looked up on PATH, in order
  std::vector<std::string> Args;   // arguments placed before the file path
  std::vector<std::string> Exts;   // accepted extensions with the dot; empty accepts every file
  bool Folders = false;
};

// One row of the report.
struct Entry {
  std::string ID;
  std::string Name;
  std::string Kind;  // "opener", "helper", "module" or "runtime"
  bool Present = false;
  std::string Path;
  std::string Value;
  std::string Note;
  std::vector<std::string> Exts;
  bool Folders = false;
  std::string PluginID;

  bool operator==(const Entry&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Entry::ID), Field("name", &Entry::Name), Field("kind", &Entry::Kind),
                        Field("present", &Entry::Present), Field("path", &Entry::Path, json::OmitEmpty),
                        Field("value", &Entry::Value, json::OmitEmpty), Field("note", &Entry::Note, json::OmitEmpty),
                        Field("exts", &Entry::Exts, json::OmitEmpty), Field("folders", &Entry::Folders, json::OmitEmpty),
                        Field("plugin_id", &Entry::PluginID, json::OmitEmpty));
  }
};

// The whole catalogue probed, then the rows "cpu-cores", "jobs-workers" and "wasm-cache".
// root serves only for the compilation cache folder; jobs_workers is the [jobs] workers setting.
std::vector<Entry> Report(const std::string& root, int jobs_workers, const std::vector<PluginOpener>& openers);
// Opens rel (inside root, the folder of the target's volume) with the row app ("" is
// "desktop"); returns once the program has started.
Status Open(const std::string& root, std::string_view rel, std::string_view app,
            const std::vector<PluginOpener>& openers);
// Shows abs in the file manager: a file selected in its folder, a folder opened.
Status Reveal(const std::string& abs);

// The value and note of the "jobs-workers" row for a setting and a processor count.
std::pair<std::string, std::string> workersValue(int workers, int processors);

}  // namespace zar::host
