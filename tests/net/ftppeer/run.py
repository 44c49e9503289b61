# The FTP peer of the transfer layer's tests: one user with every right on a folder,
# on 127.0.0.1 and a free port, which it prints as "PORT <n>" once it listens.
# Arguments: folder, user, password, and optionally the port (0 or none: a free one).
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), FTPHandler)
print("PORT", server.socket.getsockname()[1], flush=True)
server.serve_forever()
