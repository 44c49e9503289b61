#include "remotes/sftp/sshlib.h"

#include "base/dynlib.h"

namespace zar::remotes {

namespace {

Result<sshApi> loadSSH() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_LIBSSH_SONAME));
  sshApi api;
  ZAR_CHECK(lib.Bind(api.new_session, "ssh_new"));
  ZAR_CHECK(lib.Bind(api.free_session, "ssh_free"));
  ZAR_CHECK(lib.Bind(api.options_set, "ssh_options_set"));
  ZAR_CHECK(lib.Bind(api.connect, "ssh_connect"));
  ZAR_CHECK(lib.Bind(api.disconnect, "ssh_disconnect"));
  ZAR_CHECK(lib.Bind(api.get_error, "ssh_get_error"));
  ZAR_CHECK(lib.Bind(api.is_known_server, "ssh_session_is_known_server"));
  ZAR_CHECK(lib.Bind(api.userauth_none, "ssh_userauth_none"));
  ZAR_CHECK(lib.Bind(api.userauth_list, "ssh_userauth_list"));
  ZAR_CHECK(lib.Bind(api.userauth_password, "ssh_userauth_password"));
  ZAR_CHECK(lib.Bind(api.userauth_kbdint, "ssh_userauth_kbdint"));
  ZAR_CHECK(lib.Bind(api.kbdint_getnprompts, "ssh_userauth_kbdint_getnprompts"));
  ZAR_CHECK(lib.Bind(api.kbdint_setanswer, "ssh_userauth_kbdint_setanswer"));
  ZAR_CHECK(lib.Bind(api.userauth_publickey, "ssh_userauth_publickey"));
  ZAR_CHECK(lib.Bind(api.userauth_agent, "ssh_userauth_agent"));
  ZAR_CHECK(lib.Bind(api.set_agent_socket, "ssh_set_agent_socket"));
  ZAR_CHECK(lib.Bind(api.import_privkey, "ssh_pki_import_privkey_base64"));
  ZAR_CHECK(lib.Bind(api.key_free, "ssh_key_free"));
  ZAR_CHECK(lib.Bind(api.channel_new, "ssh_channel_new"));
  ZAR_CHECK(lib.Bind(api.channel_open_session, "ssh_channel_open_session"));
  ZAR_CHECK(lib.Bind(api.channel_request_subsystem, "ssh_channel_request_subsystem"));
  ZAR_CHECK(lib.Bind(api.channel_write, "ssh_channel_write"));
  ZAR_CHECK(lib.Bind(api.channel_read_timeout, "ssh_channel_read_timeout"));
  ZAR_CHECK(lib.Bind(api.channel_send_eof, "ssh_channel_send_eof"));
  ZAR_CHECK(lib.Bind(api.channel_close, "ssh_channel_close"));
  ZAR_CHECK(lib.Bind(api.channel_free, "ssh_channel_free"));
  ZAR_CHECK(lib.Bind(api.channel_is_eof, "ssh_channel_is_eof"));
  decltype(&ssh_init) init = nullptr;
  ZAR_CHECK(lib.Bind(init, "ssh_init"));
  if (init() != 0) return Fail("libssh: initialisation failed");
  return api;
}

}  // namespace

const Result<sshApi>& sshLib() {
  static const Result<sshApi> loaded = loadSSH();
  return loaded;
}

Result<const sshApi*> sshFunctions() {
  const Result<sshApi>& lib = sshLib();
  if (!lib) return Fail(lib.error());
  return &*lib;
}

}  // namespace zar::remotes
