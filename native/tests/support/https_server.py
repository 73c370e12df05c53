#!/usr/bin/env python3
"""A loopback HTTPS server for tests: scripted replies, a request log, held replies.

    https_server.py DIR [CERT_DIR]

CERT_DIR (default DIR) holds cert.pem and key.pem, made with openssl when missing:
a self-signed certificate for IP 127.0.0.1 that a client trusts only when told to
(SSL_CERT_FILE). DIR holds:
  routes.json     {path: reply or [reply, ...]}, read at every request; a list is
                  used in turn and its last reply repeats
  requests.jsonl  one line per request, written before the reply:
                  {"method", "path", "headers": [[name, value], ...], "body"}
  release-NAME    made by the test to let a reply held at {"wait": NAME} go on
A reply is {"status": 200, "headers": {name: value} or [[name, value], ...], "body": [piece, ...]}
where a piece is a text, {"hex": "..."} for raw bytes, {"wait": NAME}, or
{"repeat": TEXT, "count": N}: TEXT N times, or until the client goes without "count".
The body ends when the connection closes. The first line of output is the port.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

DIR = sys.argv[1]
CERT_DIR = sys.argv[2] if len(sys.argv) > 2 else DIR
CERT = os.path.join(CERT_DIR, "cert.pem")
KEY = os.path.join(CERT_DIR, "key.pem")

lock = threading.Lock()
served = {}


def make_certificate():
    if os.path.exists(CERT):
        return
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", KEY + ".tmp", "-out", CERT + ".tmp", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.rename(KEY + ".tmp", KEY)
    os.rename(CERT + ".tmp", CERT)


def next_reply(path):
    try:
        with open(os.path.join(DIR, "routes.json")) as f:
            routes = json.load(f)
    except FileNotFoundError:
        routes = {}
    replies = routes.get(path)
    if replies is None:
        return {"status": 404, "body": ["no route for " + path]}
    if isinstance(replies, dict):
        return replies
    with lock:
        n = served.get(path, 0)
        served[path] = n + 1
    return replies[min(n, len(replies) - 1)]


def send_repeated(out, text, count):
    per = max(1, 65536 // len(text))
    block = text * per
    sent = 0
    while count is None or sent < count:
        n = per if count is None else min(per, count - sent)
        out.write(block if n == per else text * n)
        sent += n


def wait_for(name):
    release = os.path.join(DIR, "release-" + name)
    deadline = time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.01)


class Handler(http.server.BaseHTTPRequestHandler):
    def handle(self):
        try:
            self.connection.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().handle()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with lock:
            with open(os.path.join(DIR, "requests.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")
        reply = next_reply(self.path)
        try:
            self.send_response(reply.get("status", 200))
            headers = reply.get("headers", [])
            for name, value in headers.items() if isinstance(headers, dict) else headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.flush()
            for piece in reply.get("body", []):
                if isinstance(piece, str):
                    self.wfile.write(piece.encode("utf-8"))
                elif "hex" in piece:
                    self.wfile.write(bytes.fromhex(piece["hex"]))
                elif "repeat" in piece:
                    send_repeated(self.wfile, piece["repeat"].encode("utf-8"), piece.get("count"))
                else:
                    wait_for(piece["wait"])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    do_GET = serve
    do_POST = serve

    def log_message(self, *args):
        pass


def main():
    make_certificate()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
