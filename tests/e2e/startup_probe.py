#!/usr/bin/env python3
"""Helpers of the start-up end-to-end test.

  startup_probe.py ui SOCKET COMMAND...      one line to the client's UI control; prints the answer
  startup_probe.py log FILE KEYHEX           prints the decrypted lines of a "twlog1" log file
  startup_probe.py control PORT METHOD PATH [JSON]   a request to devservice's test control
"""
import base64
import json
import socket
import sys
import urllib.request

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def ui(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)  # the main thread may be busy for seconds on a loaded machine
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    print(data.decode().strip())


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def log(path, keyhex):
    aead = AESGCM(bytes.fromhex(keyhex))
    with open(path, encoding="ascii", errors="replace") as f:
        for line in f:
            parts = line.strip().split(".")
            if len(parts) != 3 or parts[0] != "twlog1":
                continue
            try:
                print(aead.decrypt(b64url(parts[1]), b64url(parts[2]), None).decode("utf-8", "replace"))
            except Exception:
                print("<unreadable record>")


def control(port, method, path, body=None):
    data = body.encode() if body else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        print(reply.read().decode())


if __name__ == "__main__":
    verb = sys.argv[1]
    if verb == "ui":
        ui(sys.argv[2], " ".join(sys.argv[3:]))
    elif verb == "log":
        log(sys.argv[2], sys.argv[3])
    elif verb == "control":
        control(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    else:
        sys.exit(__doc__)
