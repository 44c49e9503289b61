// Writes the project of bench/plugin_runtime.sh: an enabled release of the echo guest
// whose package-runtime contribution carries COUNT small files under web/ (f1.js ...),
// stored and registered in the project at ROOT. Prints the runtime's URL digest.
// Usage: plugin_runtime_prep ROOT COUNT
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "executable/package_runtime.h"
#include "plugin_release.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plugin_runtime_prep ROOT COUNT\n");
    return 2;
  }
  const std::string root = argv[1];
  const int count = atoi(argv[2]);
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("web/index.html", "<!doctype html><script src='f1.js'></script>");
  for (int i = 1; i <= count; ++i) {
    members.emplace_back("web/f" + std::to_string(i) + ".js",
                         "export const n" + std::to_string(i) + " = " + std::to_string(i) + "; // " +
                             std::string(400, '0') + "\n");
  }
  const std::string contribution =
      "\n[[contributions.executable]]\nid = \"rt\"\naccept = { extensions = [\".pkg\"] }\n"
      "inspect_entrypoint = \"exinspect\"\nextract_entrypoint = \"exextract\"\n"
      "runtime_profile = \"package-runtime\"\nruntime_root = \"web\"\n"
      "\n[[requests]]\ncapability = \"project.files.read-selected\"\n";
  std::string digest = zar::bench::installRelease(root, "bench.runtime", zar::bench::guest("echo"), contribution,
                                                  {zar::plugins::RegistryGrant{"project.files.read-selected", {}}},
                                                  members);
  printf("%s\n", zar::executable::PackageRuntimeURLDigest(digest).c_str());
  return 0;
}
