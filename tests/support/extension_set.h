// Included extension sets for tests: the content digest of one extension as a second
// implementation (Python's hashlib over the sorted relative paths) takes it, and the
// files of a small valid extension. Header-only.
#pragma once

#include <cstdio>
#include <string>

#include "tempdir.h"

namespace zar::testing {

// "sha256:" and the digest of the folder id below tree: for each file path relative to
// tree, in sorted order, the path, a zero byte and the content.
inline std::string IncludedContentDigest(const std::string& tree, const std::string& id) {
  const std::string cmd =
      "python3 -c \"import hashlib,os,sys\n"
      "root,top=sys.argv[1],sys.argv[2]\n"
      "ps=sorted(os.path.relpath(os.path.join(d,f),root) for d,_,fs in os.walk(os.path.join(root,top)) for f in fs)\n"
      "h=hashlib.sha256()\n"
      "for p in ps: h.update(p.encode()+b'\\0'+open(os.path.join(root,p),'rb').read())\n"
      "print('sha256:'+h.hexdigest())\" " +
      tree + " " + id;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  const bool read = ::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  std::string out = read ? buf : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A manifest of id with one style, app.css.
inline std::string IncludedManifest(const std::string& id, const std::string& version = "1.0",
                                    const std::string& extra = "") {
  return R"({"schema":"zar.extension.manifest/v1","id":")" + id + R"(","name":"N","version":")" + version +
         R"(","main":"main.js","styles":["app.css"])" + extra + "}";
}

// manifest.json, main.js and app.css of id in set/id.
inline void WriteIncludedExtension(const std::string& set, const std::string& id) {
  WriteFile(set + "/" + id + "/manifest.json", IncludedManifest(id));
  WriteFile(set + "/" + id + "/main.js", "export default '" + id + "';\n");
  WriteFile(set + "/" + id + "/app.css", "body{}\n");
}

// One index entry of id at version 1.0, with its digest as it stands now.
inline std::string IncludedEntry(const std::string& set, const std::string& id, const std::string& service = "") {
  return R"({"id":")" + id + R"(","version":"1.0","content_digest":")" + IncludedContentDigest(set, id) +
         R"(","required_editing_service":")" + service + R"("})";
}

// set.json of set with the given entries (joined by commas already).
inline void WriteIncludedIndex(const std::string& set, const std::string& entries,
                               const std::string& schema = "zar.included-extension-set/v1") {
  WriteFile(set + "/set.json", R"({"schema":")" + schema + R"(","extensions":[)" + entries + "]}");
}

}  // namespace zar::testing
