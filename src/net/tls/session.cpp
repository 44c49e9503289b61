// The TLS module: OpenSSL client sessions for the HTTP client's https requests, over a
// socket the client dialled and polls itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <mutex>
#include <new>
#include <string>

#include "net/tls.h"

struct zar_tls_session {
  SSL* ssl;
};

namespace {

SSL_CTX* newContext() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c) {
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  return c;
}

SSL_CTX* clientContext() {
  // One context for every session: loading the trust store is the expensive part.
  static SSL_CTX* ctx = newContext();
  return ctx;
}

// The system's store plus the certificates of pem, in a context kept for the last pem
// asked for (sessions hold their own reference, so replacing it frees nothing in use).
SSL_CTX* extraContext(const char* pem) {
  static std::mutex mu;
  static std::string last;
  static SSL_CTX* ctx = nullptr;
  std::lock_guard lock(mu);
  if (ctx && last == pem) return ctx;
  SSL_CTX* c = newContext();
  if (!c) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  int added = 0;
  while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
    added += X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) {
    SSL_CTX_free(c);
    return nullptr;
  }
  if (ctx) SSL_CTX_free(ctx);
  ctx = c;
  last = pem;
  return ctx;
}

void say(char* message, size_t size, const char* text) {
  if (size > 0) snprintf(message, size, "%s", text);
}

// The first queued OpenSSL error of this thread, then the queue emptied.
void sayQueued(char* message, size_t size) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return say(message, size, "handshake failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  say(message, size, buf);
}

int wantOf(int error) {
  if (error == SSL_ERROR_WANT_READ) return ZAR_TLS_WANT_READ;
  if (error == SSL_ERROR_WANT_WRITE) return ZAR_TLS_WANT_WRITE;
  return ZAR_TLS_FAILED;
}

// OpenSSL takes int lengths; larger buffers go in slices.
constexpr size_t kSlice = size_t{1} << 20;

zar_tls_session* sessionNew(int fd, const char* host, const char* extra_pem, char* message, size_t size) {
  ERR_clear_error();
  SSL_CTX* c = extra_pem ? extraContext(extra_pem) : clientContext();
  if (!c) {
    say(message, size, "no client context");
    return nullptr;
  }
  SSL* ssl = SSL_new(c);
  if (!ssl) {
    sayQueued(message, size);
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  in6_addr ip{};
  bool is_ip = inet_pton(AF_INET, host, &ip) == 1 || inet_pton(AF_INET6, host, &ip) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
  } else {
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set1_host(ssl, host);
  }
  auto* s = new (std::nothrow) zar_tls_session{ssl};
  if (!s) {
    SSL_free(ssl);
    say(message, size, "out of memory");
  }
  return s;
}

int handshake(zar_tls_session* s, char* message, size_t size) {
  ERR_clear_error();
  int rc = SSL_connect(s->ssl);
  if (rc == 1) return ZAR_TLS_DONE;
  if (int want = wantOf(SSL_get_error(s->ssl, rc)); want != ZAR_TLS_FAILED) return want;
  long verify = SSL_get_verify_result(s->ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    if (size > 0) snprintf(message, size, "failed to verify certificate: %s", X509_verify_cert_error_string(verify));
    return ZAR_TLS_FAILED;
  }
  sayQueued(message, size);
  return ZAR_TLS_FAILED;
}

int readSome(zar_tls_session* s, char* buf, size_t n, size_t* got, char* message, size_t size) {
  ERR_clear_error();
  *got = 0;
  int rc = SSL_read(s->ssl, buf, static_cast<int>(n < kSlice ? n : kSlice));
  if (rc > 0) {
    *got = static_cast<size_t>(rc);
    return ZAR_TLS_DONE;
  }
  int e = SSL_get_error(s->ssl, rc);
  if (int want = wantOf(e); want != ZAR_TLS_FAILED) return want;
  if (e == SSL_ERROR_ZERO_RETURN) return ZAR_TLS_DONE;
  // A peer that closes without a close alert ends the stream too; the client catches a
  // truncated body by its declared length or its missing last chunk. The library of
  // version 3 tells that close as a protocol error of its own reason, older ones as a
  // system call error with nothing queued.
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return ZAR_TLS_DONE;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (e == SSL_ERROR_SSL) {
    const unsigned long queued = ERR_peek_error();
    if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return ZAR_TLS_DONE;
    }
  }
#endif
  sayQueued(message, size);
  return ZAR_TLS_FAILED;
}

int writeSome(zar_tls_session* s, const char* buf, size_t n, size_t* put, char* message, size_t size) {
  ERR_clear_error();
  *put = 0;
  int rc = SSL_write(s->ssl, buf, static_cast<int>(n < kSlice ? n : kSlice));
  if (rc > 0) {
    *put = static_cast<size_t>(rc);
    return ZAR_TLS_DONE;
  }
  if (int want = wantOf(SSL_get_error(s->ssl, rc)); want != ZAR_TLS_FAILED) return want;
  sayQueued(message, size);
  return ZAR_TLS_FAILED;
}

void sessionFree(zar_tls_session* s) {
  if (!s) return;
  SSL_free(s->ssl);
  delete s;
}

const zar_net_tls kTable = {ZAR_NET_TLS_ABI, sessionNew, handshake, readSome, writeSome, sessionFree};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zar_net_tls* zar_net_tls_v1() { return &kTable; }
