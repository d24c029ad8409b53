#!/usr/bin/env python3
"""A loopback HTTP server for the database refresh tests: serves one file at /db to a client
that sends the expected basic authentication, 401 to others, 404 for every other path.
    mmdb_server.py FILE PORTFILE ACCOUNT:KEY"""
import base64
import http.server
import sys

path, portfile, credentials = sys.argv[1:4]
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
            self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(portfile + ".tmp", portfile)
server.timeout = 60
server.serve_forever()
