#!/usr/bin/env python3
"""A loopback page that names the program which opened the connection it answers.

Usage: caller_page.py PORT_FILE TEXT [PORT]
Serves on 127.0.0.1 and ::1 (one port, PORT or one of its own choosing, written to PORT_FILE
once both listen):
  GET /            TEXT, a space and the caller's program name ("ss-server", "trojan",
                   "velmora", ...), so a fetch through a proxy shows who dialled the page
  GET /bulk/N      N bytes of zeros, for traffic of a known size
  GET /paced/N/R   N bytes of zeros sent at R bytes a second, in 64 KiB steps: traffic of a
                   known rate (a reader that limits its own rate instead reads in bursts once
                   the loopback buffers have filled, and the proxy moves nothing in between)
  GET /stream/N/R  N bytes of a fixed pseudo-random stream at R bytes a second, in 64 KiB
                   steps: a download whose digest shows it arrived whole and unchanged
                   ("caller_page.py --digest N" prints the SHA-256 of its first N bytes)
The caller is found from the connection's peer address: the socket with that local address
in /proc/net/tcp(6), then the process holding that socket. Processes of other users stay
unknown ("?").
"""
import hashlib
import http.server
import os
import socket
import sys
import threading
import time


def socket_inode(peer_ip, peer_port, server_port):
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if int(local.split(":")[1], 16) == peer_port and int(remote.split(":")[1], 16) == server_port:
                return inode
    return None


def program_holding(inode):
    target = f"socket:[{inode}]"
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        fd_dir = f"/proc/{pid}/fd"
        try:
            for fd in os.listdir(fd_dir):
                if os.readlink(f"{fd_dir}/{fd}") == target:
                    return open(f"/proc/{pid}/comm").read().strip()
        except OSError:
            continue
    return "?"


def stream_block(index):
    return hashlib.shake_256(b"velmora stream %d" % index).digest(65536)


class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send_zeros(self, size, rate=None, block=None):
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        zeros = bytes(65536)
        start, sent = time.monotonic(), 0
        try:
            while sent < size:
                chunk = block(sent // 65536) if block else zeros
                part = chunk[: min(size - sent, len(chunk))]
                self.wfile.write(part)
                sent += len(part)
                if rate:
                    ahead = start + sent / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the download was stopped

    def do_GET(self):
        if self.path.startswith("/paced/"):
            size, rate = (int(part) for part in self.path[len("/paced/"):].split("/"))
            self.send_zeros(size, rate)
            return
        if self.path.startswith("/stream/"):
            size, rate = (int(part) for part in self.path[len("/stream/"):].split("/"))
            self.send_zeros(size, rate, stream_block)
            return
        if self.path.startswith("/bulk/"):
            self.send_zeros(int(self.path[len("/bulk/"):]))
            return
        inode = socket_inode(self.client_address[0], self.client_address[1], self.server.server_port)
        caller = program_holding(inode) if inode else "?"
        body = f"{sys.argv[2]} {caller}".encode()
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the caller went away (a proxy closed its connection)

    def do_PUT(self):
        size = int(self.headers.get("Content-Length", "0"))
        left = size
        while left > 0:
            part = self.rfile.read(min(left, 65536))
            if not part:
                break
            left -= len(part)
        body = str(size - left).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the upload was stopped

    def log_message(self, *args):
        pass


class Server4(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET


class Server6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def main():
    v4 = Server4(("127.0.0.1", int(sys.argv[3]) if len(sys.argv) > 3 else 0), Page)
    port = v4.server_port
    servers = [v4]
    try:
        servers.append(Server6(("::1", port), Page))
    except OSError:
        pass  # no IPv6 loopback: a proxy resolving "localhost" reaches 127.0.0.1
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    v4.serve_forever()


if len(sys.argv) == 3 and sys.argv[1] == "--digest":
    size, digest, index = int(sys.argv[2]), hashlib.sha256(), 0
    while size > 0:
        part = stream_block(index)[:size]
        digest.update(part)
        size -= len(part)
        index += 1
    print(digest.hexdigest())
else:
    main()
