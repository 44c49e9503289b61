// The catalogue extractor guest's release: the manifest text of one extractor per entry
// point of the guest ("text", "spin", "forever", "stuck", "wrongattempt", "longfail"),
// each taking ".txt" files, with the grants to provide them and read their files; and
// text files whose pages each carry a word of their own. Header-only, for the suites and
// the benchmark.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plugins/host/registry.h"

namespace zar::plugins::catalogtest {

inline constexpr std::string_view kPlugin = "demo.catalog";

inline json::Value TextList(const std::vector<std::string>& v) {
  json::Value::Array list;
  for (const std::string& s : v) list.emplace_back(s);
  return json::Value::MakeArray(std::move(list));
}

// What the manifest adds for the extractors named by entries (the id is the entry point).
inline std::string CatalogManifest(const std::vector<std::string>& entries) {
  std::string ids;
  for (const std::string& e : entries) ids += (ids.empty() ? "\"" : ", \"") + e + "\"";
  std::string out = "\n[[requests]]\ncapability = \"project.catalogs.provide\"\nscope = { extractor_ids = [" + ids +
                    "] }\n\n[[requests]]\ncapability = \"project.files.read-selected\"\n"
                    "scope = { extensions = [\".txt\"] }\n";
  for (const std::string& e : entries) {
    out += "\n[[contributions.catalog_extractors]]\nid = \"" + e + "\"\nentrypoint = \"" + e +
           "\"\naccept = { extensions = [\".txt\"] }\nmax_source_bytes = 8388608\n"
           "emits_items = true\nemits_passages = true\noutput_schema = \"demo.catalog.page\"\n"
           "output_schema_version = 1\nprocessor_version = \"1\"\n";
  }
  return out;
}

inline std::vector<RegistryGrant> CatalogGrants(const std::vector<std::string>& entries) {
  RegistryGrant provide{"project.catalogs.provide", {}};
  provide.Scope.emplace("extractor_ids", TextList(entries));
  RegistryGrant read{"project.files.read-selected", {}};
  read.Scope.emplace("extensions", TextList({".txt"}));
  return {provide, read};
}

// The provider id of an extractor of the plugin.
inline std::string Provider(std::string_view entry) { return std::string(kPlugin) + "/" + std::string(entry); }

// About bytes of text in lines of words, with the word "w<tag>p<page>" once in every
// 8 KiB so that each page of the extractor finds its own.
inline std::string PagedText(std::string_view tag, size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  size_t page = 0;
  while (out.size() < bytes) {
    if (out.size() >= page * 8192) {
      out += "w" + std::string(tag) + "p" + std::to_string(page) + "\n";
      ++page;
    }
    out += "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor\n";
  }
  return out;
}

// The relative path of the i-th text file under folder.
inline std::string TextPath(std::string_view folder, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%04d.txt", i);
  return std::string(folder) + name;
}

}  // namespace zar::plugins::catalogtest
