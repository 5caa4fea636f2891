#!/usr/bin/env python3
"""request_stream.py SOCKS_PORT HOST PORT PATH STOP_FILE [RATE]: a steady stream of requests
through the client's SOCKS listener until STOP_FILE exists. Each request is a new SOCKS5
connection to HOST:PORT (by name, so the core routes it), "GET PATH" over HTTP/1.0, read to the
end; it counts as completed when the answer is a 200 whose body has its Content-Length. 10 ms
pass between requests, or with RATE the requests start RATE times a second (a late one does not
bring the next ones forward in a burst). Prints one line:
  requests=N completed=N failed=N longest_gap_ms=G
where the longest gap is the longest time within the run without a completed request
(from the start to the first completion, between completions, from the last one to the end),
and on stderr when the gap began and the first failures with their reasons (unix ms)."""
import os
import socket
import struct
import sys
import time

socks_port, host, port, path, stop_file = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4].encode(), sys.argv[5]
rate = float(sys.argv[6]) if len(sys.argv) > 6 else None


def one_request():
    """True when the page came back; otherwise the reason it did not."""
    with socket.create_connection(("127.0.0.1", socks_port), timeout=5) as sock:
        sock.sendall(b"\x05\x01\x00")
        if sock.recv(2) != b"\x05\x00":
            return "greeting refused"
        name = host.encode()
        sock.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port))
        reply = b""
        while len(reply) < 10:
            chunk = sock.recv(10 - len(reply))
            if not chunk:
                return "closed before the SOCKS reply"
            reply += chunk
        if reply[1] != 0:
            return "SOCKS reply %d" % reply[1]
        sock.sendall(b"GET " + path + b" HTTP/1.0\r\nHost: " + name + b"\r\n\r\n")
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = [line.split(b":", 1)[1].strip() for line in lines[1:] if line.lower().startswith(b"content-length:")]
        if lines[0].split()[1:2] == [b"200"] and length == [str(len(body)).encode()]:
            return True
        return "answer of %d bytes" % len(answer)


start = time.time()
completions, requests, failures = [], 0, []
while not os.path.exists(stop_file):
    requests += 1
    began = time.time()
    try:
        outcome = one_request()
    except OSError as error:
        outcome = type(error).__name__
    if outcome is True:
        completions.append(time.time())
    else:
        failures.append("%d+%dms:%s" % (began * 1000, (time.time() - began) * 1000, outcome))
    if rate:
        time.sleep(max(0.0, began + 1 / rate - time.time()))
    else:
        time.sleep(0.01)
end = time.time()
marks = [start] + completions + [end]
gap, at = max((b - a, a) for a, b in zip(marks, marks[1:]))
print(f"requests={requests} completed={len(completions)} failed={len(failures)} longest_gap_ms={gap * 1000:.0f}")
# When and why, for reading against the client's log (unix ms).
print(f"  gap from {at * 1000:.0f}; failures: {', '.join(failures[:5]) or 'none'}", file=sys.stderr)
