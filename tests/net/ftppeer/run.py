# The FTP peer of the transfer layer's tests: one user with every right on a folder,
# on 127.0.0.1 and a free port, which it prints as "PORT <n>" once it listens.
# Arguments: folder, user, password.
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print("PORT", server.socket.getsockname()[1], flush=True)
server.serve_forever()
