#!/usr/bin/env python3
"""held_flow.py SOCKS_PORT GO_FILE: holds one flow through the client's SOCKS listener across a
node switch. It serves an echo on a port of its own, opens a SOCKS5 connection to it (a private
address, so the core carries it direct), checks one echo, then waits for GO_FILE and checks a
second echo on the same connection. Prints "held" when the flow survived, else the failure."""
import socket
import os
import struct
import sys
import threading
import time

socks_port, go_file = int(sys.argv[1]), sys.argv[2]

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
echo_port = server.getsockname()[1]


def echo():
    conn, _ = server.accept()
    while True:
        data = conn.recv(4096)
        if not data:
            return
        conn.sendall(data)


threading.Thread(target=echo, daemon=True).start()


def round_trip(sock, payload):
    sock.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the flow was closed")
        got += chunk
    if got != payload:
        raise RuntimeError("the echo came back different")


try:
    sock = socket.create_connection(("127.0.0.1", socks_port), timeout=20)
    sock.sendall(b"\x05\x01\x00")
    if sock.recv(2) != b"\x05\x00":
        raise RuntimeError("the SOCKS greeting was refused")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port))
    reply = sock.recv(10)
    if len(reply) < 2 or reply[1] != 0:
        raise RuntimeError("the SOCKS connect was refused")
    round_trip(sock, b"before the switch")
    print("ready", flush=True)
    for _ in range(1200):
        if os.path.exists(go_file):
            break
        time.sleep(0.1)
    else:
        raise RuntimeError("never told to go on")
    round_trip(sock, b"after the switch")
    print("held", flush=True)
except Exception as error:  # the scenario reads the one line
    print("broken: %s" % error, flush=True)
