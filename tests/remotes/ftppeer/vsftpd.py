# vsftpd with explicit TLS for anonymous sign-in on 127.0.0.1 and a free port, which it
# prints as "PORT <n>" once the server accepts connections; the server stays in this
# process's group so stopping the group stops it. Its data connections must resume the
# control connection's TLS session, as vsftpd requires by default.
# Arguments: folder served, work folder, certificate, key, and "plain" for plain FTP
# without TLS (the certificate and key are then not read).
import socket
import subprocess
import sys
import time

root, work, cert, key = sys.argv[1:5]
plain = sys.argv[5:6] == ["plain"]
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
empty = work + "/empty"
subprocess.run(["mkdir", "-p", empty], check=True)
conf = work + "/vsftpd.conf"
with open(conf, "w") as f:
    f.write(f"""listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
run_as_launching_user=YES
seccomp_sandbox=NO
secure_chroot_dir={empty}
anonymous_enable=YES
local_enable=NO
anon_root={root}
no_anon_password=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
check_shell=NO
pasv_enable=YES
pasv_address=127.0.0.1
xferlog_enable=NO
vsftpd_log_file={work}/vsftpd.log
""")
    if plain:
        f.write("ssl_enable=NO\n")
    else:
        f.write(f"""ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
rsa_cert_file={cert}
rsa_private_key_file={key}
""")
server = subprocess.Popen(["/usr/sbin/vsftpd", conf])
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if server.poll() is not None:
        sys.exit("vsftpd ended with %d" % server.returncode)
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)
print("PORT", port, flush=True)
server.wait()
