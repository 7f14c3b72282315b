#!/usr/bin/env python3
"""The maker's hosted services, stood in for on this machine: HTTPS with a
test certificate, answers scripted per route, and a log of every request so a
test can prove what was sent and what was not.

  hosted_stub.py --cert server.pem --key server.key --port-file F --script S --log L

The script is a JSON object {"METHOD /path": {...}} re-read on every request:
  status      the status code (default 200)
  body        the body text, or body_file: a file whose bytes are the body
  headers     extra answer headers {"Name": "value"}
  stall_after send this many body bytes, then go silent until the client leaves
Anything not in the script answers 404. The port (0 = any free one) is
written to the port file once the server listens on 127.0.0.1.
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import threading
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            url = urllib.parse.urlsplit(self.path)
            entry = {
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": {k: v for k, v in self.headers.items()},
                "body_len": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
            }
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            try:
                with open(args.script) as f:
                    script = json.load(f)
            except (OSError, ValueError):
                script = {}
            route = script.get(f"{self.command} {url.path}")
            if route is None:
                self.answer(404, b'{"error":"not found"}', {})
                return
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    out = f.read()
            else:
                out = route.get("body", "").encode()
            self.answer(route.get("status", 200), out, route.get("headers", {}), route.get("stall_after"))

        def answer(self, status, out, headers, stall_after=None):
            self.send_response(status)
            self.send_header("Content-Length", str(len(out)))
            self.send_header("Connection", "close")
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            if self.command == "HEAD":
                return
            if stall_after is not None:
                self.wfile.write(out[:stall_after])
                self.wfile.flush()
                # Silent until the client gives up and closes.
                while self.rfile.read(1):
                    time.sleep(0.05)
                return
            self.wfile.write(out)

        do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
