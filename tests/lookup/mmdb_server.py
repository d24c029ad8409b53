#!/usr/bin/env python3
"""A loopback HTTP server for the database refresh tests: serves one file at /db to a client
that sends the expected basic authentication, 401 to others, 404 for every other path. With
"stall" it sends the first half of the file, makes PORTFILE.sending and sends nothing more.
    mmdb_server.py FILE PORTFILE ACCOUNT:KEY [stall]"""
import base64
import http.server
import sys
import threading

path, portfile, credentials = sys.argv[1:4]
stall = sys.argv[4:5] == ["stall"]
expected = "Basic " + base64.b64encode(credentials.encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/db":
            self.send_error(404)
        elif self.headers.get("Authorization") != expected:
            self.send_error(401)
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not stall:
                self.wfile.write(body)
                return
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            open(portfile + ".sending", "w").close()
            threading.Event().wait()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(portfile + ".tmp", portfile)
server.timeout = 60
server.serve_forever()
