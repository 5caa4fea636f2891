#!/usr/bin/env python3
"""Drives the running client through its developer-build UI driver (a local socket).

Usage: ui_drive.py SOCKET STEP...
Steps:
  wait:KEY[:SECONDS]      until the widget KEY is visible
  absent:KEY:SECONDS      KEY stays hidden for SECONDS while the client runs (passes early
                          when until:OTHER is met, see below)
  gone:KEY[:SECONDS]      until the widget KEY is no longer visible
  type:KEY:TEXT           types TEXT into the field KEY
  clear:KEY               empties the field KEY
  clipboard:TEXT          the clipboard's text contains TEXT (line breaks read as spaces)
  click:KEY               clicks KEY
  trigger:KEY             triggers the menu action KEY (the tray menu's among them)
  text:KEY:TEXT[:SECONDS] until the label KEY's text contains TEXT
  nottext:KEY:TEXT[:SECONDS]
                          until the label KEY's text no longer equals TEXT
  print:KEY               prints the label KEY's text on a line of its own
  key:KEY:SEQUENCE        sends a key sequence ("Ctrl+V", "Return") to KEY
  rows:KEY:TEXT[:SECONDS] until a row of the list view KEY contains TEXT
  data:KEY:ROLE:VALUE[:SECONDS]
                          until the keyed row KEY's value for the model's role ROLE reads VALUE
  clipimage:PATH          puts the PNG file PATH on the client's clipboard
  qrconfirm:PORTSFILE     confirms the pending QR login session through devservice's test control
  direction:KEY:DIR       the widget KEY is laid out DIR ("ltr" or "rtl")
  pixel:KEY:X,Y:COLOUR[:SECONDS]
                          until KEY paints #RRGGBB COLOUR at X,Y
  quit                    ends the client
Exits 1 with a message on the first step that fails.
"""
import json
import socket
import sys
import time
import urllib.request


class Driver:
    def __init__(self, path, connect_limit=60):
        deadline = time.time() + connect_limit
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    sys.exit(f"the client's UI driver never came up at {path}")
                time.sleep(0.2)
        self.buffer = b""

    def ask(self, line):
        self.sock.sendall(line.encode("utf-8") + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                sys.exit(f"the client went away during: {line.split(' ')[0]}")
            self.buffer += chunk
        answer, self.buffer = self.buffer.split(b"\n", 1)
        return answer.decode("utf-8")

    def visible(self, key):
        return self.ask(f"visible {key}") == "yes"


def control(ports_file, method, path, body=None):
    with open(ports_file) as f:
        port = json.load(f)["control"]
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    driver = Driver(sys.argv[1])
    for step in sys.argv[2:]:
        kind, _, rest = step.partition(":")
        if kind == "wait":
            key, _, limit = rest.partition(":")
            deadline = time.time() + float(limit or 60)
            while not driver.visible(key):
                if time.time() > deadline:
                    # What the screens say, for the log.
                    for shown in ("auth_message_text", "auth_qr_message", "auth_qr_validity"):
                        if driver.visible(shown):
                            print(f"{shown}: {driver.ask('text ' + shown)}", file=sys.stderr)
                    sys.exit(f"{key} was never shown")
                time.sleep(0.2)
        elif kind == "gone":
            key, _, limit = rest.partition(":")
            deadline = time.time() + float(limit or 60)
            while driver.visible(key):
                if time.time() > deadline:
                    sys.exit(f"{key} stayed shown")
                time.sleep(0.2)
        elif kind == "absent":
            key, _, limit = rest.partition(":")
            deadline = time.time() + float(limit)
            while time.time() < deadline:
                if driver.visible(key):
                    sys.exit(f"{key} was shown")
                time.sleep(0.1)
        elif kind == "type":
            key, _, text = rest.partition(":")
            if driver.ask(f"type {key} {text}") != "ok":
                sys.exit(f"no field {key}")
        elif kind == "clear":
            if driver.ask(f"clear {rest}") != "ok":
                sys.exit(f"no field {rest}")
        elif kind == "clipboard":
            shown = driver.ask("clipboard").removeprefix("ok").strip()
            if rest not in shown:
                sys.exit(f"the clipboard holds {shown!r}")
        elif kind == "click":
            if driver.ask(f"click {rest}") != "ok":
                sys.exit(f"no widget {rest}")
        elif kind == "trigger":
            if driver.ask(f"trigger {rest}") != "ok":
                sys.exit(f"no action {rest}")
        elif kind in ("text", "nottext"):
            key, _, tail = rest.partition(":")
            text, _, limit = tail.rpartition(":") if ":" in tail else (tail, "", "")
            deadline = time.time() + float(limit or 60)
            while True:
                shown = driver.ask(f"text {key}").removeprefix("ok").strip()
                if (text in shown) if kind == "text" else (shown != text):
                    break
                if time.time() > deadline:
                    sys.exit(f"{key} reads {shown!r}")
                time.sleep(0.2)
        elif kind == "key":
            key, _, sequence = rest.partition(":")
            if driver.ask(f"key {key} {sequence}") != "ok":
                sys.exit(f"no widget {key}")
        elif kind == "rows":
            key, _, tail = rest.partition(":")
            text, _, limit = tail.rpartition(":") if ":" in tail else (tail, "", "")
            deadline = time.time() + float(limit or 60)
            while True:
                shown = driver.ask(f"rows {key}").removeprefix("ok").strip()
                if any(text in row for row in shown.split(" | ")):
                    break
                if time.time() > deadline:
                    sys.exit(f"{key} rows read {shown!r}")
                time.sleep(0.1)
        elif kind == "data":
            key, _, tail = rest.partition(":")
            role, _, tail = tail.partition(":")
            value, _, limit = tail.partition(":")
            deadline = time.time() + float(limit or 60)
            while True:
                shown = driver.ask(f"data {key} {role}").removeprefix("ok").strip()
                if shown == value:
                    break
                if time.time() > deadline:
                    sys.exit(f"{key}'s {role} reads {shown!r}")
                time.sleep(0.2)
        elif kind == "clipimage":
            if driver.ask(f"clipimage {rest}") != "ok":
                sys.exit(f"cannot read {rest}")
        elif kind == "print":
            print(driver.ask(f"text {rest}").removeprefix("ok").strip(), flush=True)
            continue
        elif kind == "qrconfirm":
            deadline = time.time() + 30
            while True:
                sessions = [s for s in control(rest, "GET", "/control/qr/sessions")["sessions"] if s["status"] == "pending"]
                if sessions:
                    break
                if time.time() > deadline:
                    sys.exit("no pending QR login session")
                time.sleep(0.2)
            control(rest, "POST", "/control/qr/confirm", {"sid": sessions[-1]["sid"]})
        elif kind == "direction":
            key, _, expected = rest.partition(":")
            shown = driver.ask(f"direction {key}").removeprefix("ok").strip()
            if shown != expected:
                sys.exit(f"{key} is laid out {shown!r}")
        elif kind == "pixel":
            key, _, tail = rest.partition(":")
            at, _, tail = tail.partition(":")
            colour, _, limit = tail.partition(":")
            deadline = time.time() + float(limit or 10)
            while True:
                shown = driver.ask(f"pixel {key} {at}").removeprefix("ok").strip()
                if shown == colour.upper():
                    break
                if time.time() > deadline:
                    sys.exit(f"{key} paints {shown!r} at {at}")
                time.sleep(0.2)
        elif kind == "quit":
            driver.ask("quit")
        else:
            sys.exit(f"unknown step {step}")
        print(f"ok {kind} {rest.split(':')[0]}", flush=True)


if __name__ == "__main__":
    main()
