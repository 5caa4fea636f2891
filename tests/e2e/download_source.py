#!/usr/bin/env python3
# download_source.py PORT_FILE LOG_FILE: the speed test's download source for the end-to-end
# tests. /down?bytes=N answers N bytes, sent in pieces so the transfer takes a measurable time,
# and notes each request's Connection header in LOG_FILE (devcore forwards a proxied request
# with "close", the client's own requests ask to keep the connection); /ip answers a public
# address. PORT_FILE gets "PORT REFUSED": the server's port, and a port bound and never
# listening, held while the server runs, so a connection to it is refused and no other test
# can take it meanwhile.
import http.server, os, socket, sys, time, urllib.parse

port_file, log = sys.argv[1], sys.argv[2]


class Source(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/ip":
            body = b"203.0.113.7\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = int(urllib.parse.parse_qs(url.query).get("bytes", ["1000000"])[0])
        with open(log, "a") as f:
            f.write(f"down {size} {self.headers.get('Connection', '')}\n")
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b"v" * 65536
        while size > 0:
            self.wfile.write(piece[:size])
            size -= min(size, len(piece))
            time.sleep(0.003)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Source)
refused = socket.socket()
refused.bind(("127.0.0.1", 0))
with open(port_file + ".tmp", "w") as f:
    f.write(f"{server.server_port} {refused.getsockname()[1]}\n")
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
