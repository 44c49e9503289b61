// Package-private: the boundary between the HTTP client and its loadable TLS module,
// which holds OpenSSL and sits beside the executable, loaded on the first https
// request, so a process that never fetches over https maps neither libssl nor
// libcrypto. Only plain C data crosses: the module links nothing of ours, and the
// client turns every answer back into its own values.
// Thread safety: sessions may be made and used from any number of threads at once; one
// session is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The module's file name in the executable's folder, and the one symbol it exports.
#define ZAR_NET_TLS_FILE "zar_net_tls.so"
#define ZAR_NET_TLS_ENTRY "zar_net_tls_v1"
// Bumped whenever the table below changes shape, so a stale module is refused.
#define ZAR_NET_TLS_ABI 2

extern "C" {

// A client session over one connected socket.
typedef struct zar_tls_session zar_tls_session;

// The answer of every step but session_new.
enum zar_tls_status {
  ZAR_TLS_DONE = 0,        // the step is complete
  ZAR_TLS_WANT_READ = 1,   // call it again once the socket is readable
  ZAR_TLS_WANT_WRITE = 2,  // call it again once the socket is writable
  ZAR_TLS_FAILED = -1,     // the message says why
};

// Each call that can fail writes its reason, null-terminated and cut to message_size
// bytes, into message.
struct zar_net_tls {
  uint32_t abi;
  // A session over the connected non-blocking socket fd, which stays the caller's to
  // close. The peer's certificate must chain to the system trust store and name host:
  // an IP address is checked as one, any other name is also sent as the server name.
  // TLS 1.2 at least. extra_pem, when not null, holds PEM certificates trusted besides
  // the system's store (the tests' own server certificate; the program passes null).
  // Null on failure.
  zar_tls_session* (*session_new)(int fd, const char* host, const char* extra_pem, char* message,
                                  size_t message_size);
  // One step of the handshake.
  int (*handshake)(zar_tls_session* s, char* message, size_t message_size);
  // Up to n bytes into buf; when DONE, *got holds how many, 0 at the end of the stream
  // (a close alert, or a peer closing without one).
  int (*read)(zar_tls_session* s, char* buf, size_t n, size_t* got, char* message, size_t message_size);
  // Up to n bytes of buf; when DONE, *put holds how many (at least one).
  int (*write)(zar_tls_session* s, const char* buf, size_t n, size_t* put, char* message, size_t message_size);
  void (*session_free)(zar_tls_session* s);
};

typedef const struct zar_net_tls* (*zar_net_tls_entry)(void);

}  // extern "C"
