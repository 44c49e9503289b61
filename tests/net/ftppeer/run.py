# The FTP peer of the transfer layer's tests: one user with every right on a folder,
# on 127.0.0.1 and a free port, which it prints as "PORT <n>" once it listens.
# Arguments: folder, user, password, and optionally the port (0 or none: a free one)
# and "no-replace", for a server that refuses to rename onto an existing file.
import errno
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class NoReplaceFS(AbstractedFS):
    def rename(self, src, dst):
        if os.path.lexists(dst):
            raise OSError(errno.EEXIST, os.strerror(errno.EEXIST))
        super().rename(src, dst)


root, user, password = sys.argv[1:4]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
if "no-replace" in sys.argv[5:]:
    FTPHandler.abstracted_fs = NoReplaceFS
server = FTPServer(("127.0.0.1", port), FTPHandler)
print("PORT", server.socket.getsockname()[1], flush=True)
server.serve_forever()
