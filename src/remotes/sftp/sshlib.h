// Package-private: the functions of libssh the SFTP transport calls, from the library
// opened by its soname on the first dial, so a run that never reaches an SSH server
// neither maps it nor the crypto library it brings. Only the files of this folder
// include libssh's header, through this one.
#pragma once

#include <libssh/libssh.h>

#include "base/error.h"

namespace zar::remotes {

struct sshApi {
  decltype(&ssh_new) new_session;
  decltype(&ssh_free) free_session;
  decltype(&ssh_options_set) options_set;
  decltype(&ssh_connect) connect;
  decltype(&ssh_disconnect) disconnect;
  decltype(&ssh_get_error) get_error;
  decltype(&ssh_session_is_known_server) is_known_server;
  decltype(&ssh_userauth_none) userauth_none;
  decltype(&ssh_userauth_list) userauth_list;
  decltype(&ssh_userauth_password) userauth_password;
  decltype(&ssh_userauth_kbdint) userauth_kbdint;
  decltype(&ssh_userauth_kbdint_getnprompts) kbdint_getnprompts;
  decltype(&ssh_userauth_kbdint_setanswer) kbdint_setanswer;
  decltype(&ssh_userauth_publickey) userauth_publickey;
  decltype(&ssh_userauth_agent) userauth_agent;
  decltype(&ssh_set_agent_socket) set_agent_socket;
  decltype(&ssh_pki_import_privkey_base64) import_privkey;
  decltype(&ssh_key_free) key_free;
  decltype(&ssh_channel_new) channel_new;
  decltype(&ssh_channel_open_session) channel_open_session;
  decltype(&ssh_channel_request_subsystem) channel_request_subsystem;
  decltype(&ssh_channel_write) channel_write;
  decltype(&ssh_channel_read_timeout) channel_read_timeout;
  decltype(&ssh_channel_send_eof) channel_send_eof;
  decltype(&ssh_channel_close) channel_close;
  decltype(&ssh_channel_free) channel_free;
  decltype(&ssh_channel_is_eof) channel_is_eof;
};

// Loaded once, thread-safely; "libssh.so.4 unavailable: ..." when it cannot be.
const Result<sshApi>& sshLib();
// The loaded functions, which live as long as the process.
Result<const sshApi*> sshFunctions();

}  // namespace zar::remotes
