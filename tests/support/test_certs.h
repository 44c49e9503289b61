// Throwaway certificates for the loopback TLS servers of the tests: a CA of its own and
// a server certificate it signed for the given DNS names, made with openssl in a test's
// folder. Nothing outside a test trusts them; a client trusts ca.pem only through its
// test seam.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tempdir.h"

namespace zar::testing {

// Writes ca.pem, ca.key, cert.pem and key.pem (readable by all, for a server run as
// nobody) into dir; the server certificate names names[0] and holds every name as a
// subject alternative name. False when openssl failed.
inline bool MakeTestCertificates(const TempDir& dir, const std::string& ca_name, const std::vector<std::string>& names) {
  std::string sans;
  for (const std::string& n : names) sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
  dir.Write("leaf.ext", "subjectAltName=" + sans + "\nbasicConstraints=CA:FALSE\n");
  auto run = [&](const std::string& command) {
    return std::system(("cd " + dir.Path() + " && " + command + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const bool ok = run("openssl req -x509 " + ec + " -days 1 -subj /CN=" + ca_name +
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
                      " -keyout ca.key -out ca.pem") &&
                  run("openssl req " + ec + " -subj /CN=" + names.at(0) + " -keyout key.pem -out leaf.csr") &&
                  run("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
                      " -extfile leaf.ext -out cert.pem");
  return ok && ::chmod(dir.Path("key.pem").c_str(), 0644) == 0;
}

}  // namespace zar::testing
