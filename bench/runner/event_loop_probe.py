#!/usr/bin/env python3
"""event_loop_probe.py SOCKET OUT: asks the running client's UI driver a question every 2 ms
and writes each answer's round trip that took longer than 4 ms to OUT as "END_MS TRIP_MS"
(END_MS: wall-clock milliseconds when the answer came). The driver answers on the main
thread, so a long round trip is the main thread away from its event loop that long. Runs
until OUT's directory holds a file named "stop-probe"."""
import os
import socket
import sys
import time

path, out = sys.argv[1], sys.argv[2]
stop = os.path.join(os.path.dirname(out) or ".", "stop-probe")
deadline = time.time() + 60
while True:
    try:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        break
    except OSError:
        sock.close()
        if time.time() > deadline:
            sys.exit(f"the client's UI driver never came up at {path}")
        time.sleep(0.1)
buffer = b""
with open(out, "w", buffering=1) as log:
    while not os.path.exists(stop):
        start = time.monotonic()
        sock.sendall(b"visible root_shell\n")
        while b"\n" not in buffer:
            chunk = sock.recv(4096)
            if not chunk:
                sys.exit(0)
            buffer += chunk
        _, buffer = buffer.split(b"\n", 1)
        trip = (time.monotonic() - start) * 1000
        if trip > 4:
            log.write(f"{int(time.time() * 1000)} {trip:.1f}\n")
        time.sleep(max(0.0, 0.002 - (time.monotonic() - start)))
