#!/usr/bin/env python3
"""Helpers of the support chat's end-to-end test, beside ui_drive.py.

  chat_e2e_tools.py make-png PATH          a 2400 x 1800 PNG of over 1 MiB with an eXIf chunk
                                           (camera and GPS data) and a text chunk
  chat_e2e_tools.py control PORTS METHOD PATH [JSON]
                                           one test-control request; prints the answer
  chat_e2e_tools.py wait-message PORTS TEXT [SECONDS]
                                           until devservice holds a message with TEXT
  chat_e2e_tools.py wait-opens PORTS N [SECONDS]
                                           until devservice has answered N "cs.open" requests
  chat_e2e_tools.py check-jpeg PORTS [SECONDS]
                                           until devservice holds a picture, then checks that it is
                                           a JPEG of 1920 x 1440 with no metadata segment and none
                                           of the PNG's camera, location or text data
"""
import json
import random
import struct
import sys
import time
import urllib.request
import zlib

SECRET_MARKS = [b"Exif", b"GPSLatitude", b"52.5200", b"CameraMaker", b"Berlin balcony"]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def make_png(path):
    width, height = 2400, 1800
    rng = random.Random(58)
    # Light noise over a gradient: too much for the PNG to shrink under 1 MiB, little for a JPEG.
    noise = bytes(rng.randrange(4) for _ in range(width * 3 * 7))
    rows = []
    for y in range(height):
        shift = bytes.maketrans(bytes(range(256)), bytes((b + y * 200 // height) & 255 for b in range(256)))
        start = (y * 7919) % (width * 3 * 6)
        rows.append(b"\x00" + noise[start:start + width * 3].translate(shift))
    raw = zlib.compress(b"".join(rows), 6)
    exif = b"MM\x00\x2a\x00\x00\x00\x08" + b"CameraMaker GPSLatitude 52.5200 N GPSLongitude 13.4050 E"
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"eXIf", exif) + chunk(b"tEXt", b"Comment\x00Berlin balcony") + chunk(b"IDAT", raw) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)
    if len(png) <= 1048576:
        sys.exit(f"the picture is only {len(png)} bytes")


def control(ports, method, path, body=None, raw=False):
    with open(ports) as f:
        port = json.load(f)["control"]
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        content = reply.read()
        return content if raw else json.loads(content)


def wait_message(ports, text, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        for session in control(ports, "GET", "/control/cs")["sessions"]:
            if any((m.get("text") or "").find(text) >= 0 for m in session["messages"]):
                return
        time.sleep(0.2)
    sys.exit(f"devservice never received {text!r}")


def wait_opens(ports, count, limit):
    deadline = time.time() + limit
    while len(control(ports, "GET", "/control/cs")["opens"]) < count:
        if time.time() > deadline:
            sys.exit(f"devservice never answered {count} cs.open requests")
        time.sleep(0.2)


def jpeg_segments(data):
    if data[:2] != b"\xff\xd8":
        sys.exit("the received picture is no JPEG")
    i, out = 2, []
    while i + 4 <= len(data) and data[i] == 0xFF:
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        out.append((marker, data[i + 4:i + 2 + length]))
        if marker == 0xDA:
            break
        i += 2 + length
    return out


def check_jpeg(ports, limit):
    deadline = time.time() + limit
    while True:
        try:
            picture = control(ports, "GET", "/control/cs/last-image", raw=True)
            break
        except urllib.error.HTTPError:
            if time.time() > deadline:
                sys.exit("devservice never received a picture")
            time.sleep(0.2)
    size = None
    for marker, body in jpeg_segments(picture):
        if marker in (0xE1, 0xFE) or 0xE3 <= marker <= 0xEF:
            sys.exit(f"the picture still carries metadata segment 0x{marker:02X}")
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", body[1:5])
            size = (width, height)
    if size != (1920, 1440):
        sys.exit(f"the picture is {size}, not 1920 x 1440")
    for mark in SECRET_MARKS:
        if mark in picture:
            sys.exit(f"the picture still holds {mark!r}")
    print(f"devservice received a {len(picture)}-byte JPEG of 1920 x 1440 without metadata")


def main():
    command = sys.argv[1]
    if command == "make-png":
        make_png(sys.argv[2])
    elif command == "control":
        body = json.loads(sys.argv[5]) if len(sys.argv) > 5 else None
        print(json.dumps(control(sys.argv[2], sys.argv[3], sys.argv[4], body)))
    elif command == "wait-message":
        wait_message(sys.argv[2], sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 30)
    elif command == "wait-opens":
        wait_opens(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 30)
    elif command == "check-jpeg":
        check_jpeg(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 60)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
