#include "fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zar::multiplayer::testing {

TLSProxy::TLSProxy(const TempDir& dir, const std::string& upstream_addr) {
  constexpr const char* kNginx = "/usr/sbin/nginx";
  if (::access(kNginx, X_OK) != 0) return;
  // nginx runs as nobody, in a folder of its own it may write to.
  dir_ = dir / "proxy";
  if (::mkdir(dir_.c_str(), 0777) != 0 || ::chmod(dir_.c_str(), 0777) != 0 || ::chmod(dir.Path().c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot make the proxy folder";
    return;
  }
  const std::string subject = "/CN=" + dir.Path().substr(dir.Path().rfind('/') + 1);
  const std::string mkcert = "cd " + dir_ +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj " +
                             subject +
                             " -addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem 2>/dev/null && "
                             "chmod 0644 key.pem";
  if (std::system(mkcert.c_str()) != 0) {
    ADD_FAILURE() << "openssl could not make a certificate";
    return;
  }
  port_ = std::to_string(FreePort());
  dir.Write("proxy/nginx.conf",
            "daemon off;\nworker_processes 1;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
                "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " + dir_ +
                "/body;\n  proxy_temp_path " + dir_ + "/proxied;\n  fastcgi_temp_path " + dir_ +
                "/fcgi;\n  uwsgi_temp_path " + dir_ + "/uwsgi;\n  scgi_temp_path " + dir_ +
                "/scgi;\n  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n  server {\n"
                "    listen 127.0.0.1:" +
                port_ + " ssl;\n    ssl_certificate " + dir_ + "/cert.pem;\n    ssl_certificate_key " + dir_ +
                "/key.pem;\n    client_max_body_size 32m;\n    location /moved/ { return 301 https://localhost:" + port_ +
                "/; }\n    location / {\n      proxy_pass http://" + upstream_addr +
                ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
                "      proxy_set_header Connection $connection_upgrade;\n      proxy_read_timeout 120s;\n"
                "      proxy_buffering off;\n    }\n  }\n}\n");
  platform::SpawnOptions opts{{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kNginx, "-p",
                               dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                              {"PATH=/usr/bin:/bin:/usr/sbin"},
                              dir_,
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_ + "/stderr.txt")};
  auto c = platform::Spawn(std::move(opts));
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return;
  }
  nginx_ = std::move(*c);
  // Up once it accepts connections on its port.
  ok_ = WaitUntil([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  });
  if (!ok_) ADD_FAILURE() << ReadFile(dir_ + "/error.log") << ReadFile(dir_ + "/stderr.txt");
}

}  // namespace zar::multiplayer::testing
