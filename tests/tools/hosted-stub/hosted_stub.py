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
  cut_after   send this many body bytes of the announced length, then close
  silent      answer nothing at all until the client leaves
A key ending in "*" matches every path that begins with what precedes it.
Routes the script does not name answer as the service would:
  POST /functions/v1/quorvane-beta/report    checks consent, bytes, sha256,
      version and an optional pc_id; answers a fresh id and a signed upload
      address on --service-host with a one-time token (400 on a bad body).
      A scripted route {"variant": V} answers that way but with the id or
      address spoilt: id3, id17, id_dash, foreign_host, port8443, http, no_sign.
  PUT /storage/v1/object/upload/sign/...     checks the token, the headers and
      that length and SHA-256 equal the POST's; stores the body in --store.
  POST /functions/v1/quorvane-beta/feedback  checks the members and their order.
Anything else answers 404. The port (0 = any free one) is written to the port
file once the server listens on 127.0.0.1.
"""
import argparse
import hashlib
import http.server
import json
import os
import re
import secrets
import ssl
import threading
import time
import urllib.parse


REPORT = "/functions/v1/quorvane-beta/report"
FEEDBACK = "/functions/v1/quorvane-beta/feedback"
SIGNED = "/storage/v1/object/upload/sign/"
HEX64 = re.compile(r"[0-9a-f]{64}")


class Service:
    """The default answers of the hosted service's routes."""

    def __init__(self, host, store):
        self.host = host
        self.store = store
        self.lock = threading.Lock()
        self.uploads = {}  # token -> (id, bytes, sha256)

    def answer(self, method, url, headers, body, variant):
        try:
            if method == "POST" and url.path == REPORT:
                return self.report(body, variant)
            if method == "PUT" and url.path.startswith(SIGNED):
                return self.put(url, headers, body)
            if method == "POST" and url.path == FEEDBACK:
                return self.feedback(body)
        except (ValueError, KeyError, TypeError):
            return 400, '{"error":"bad request"}'
        return 404, '{"error":"not found"}'

    def report(self, body, variant):
        keys = ["consent", "bytes", "sha256", "version"]
        # Members in this order, compact, pc_id last when present.
        doc = json.loads(body, object_pairs_hook=list)
        names = [k for k, _ in doc]
        values = dict(doc)
        if names not in (keys, keys + ["pc_id"]) or body != json.dumps(values, separators=(",", ":")).encode():
            return 400, '{"error":"members"}'
        if values["consent"] is not True or values["version"] != "1.1.0" or not HEX64.fullmatch(values["sha256"]):
            return 400, '{"error":"values"}'
        if not isinstance(values["bytes"], int) or values["bytes"] < 1:
            return 400, '{"error":"bytes"}'
        if "pc_id" in values and not HEX64.fullmatch(values["pc_id"]):
            return 400, '{"error":"pc_id"}'
        rid = "R" + secrets.token_hex(4)[:6].upper()
        token = secrets.token_urlsafe(16)
        with self.lock:
            self.uploads[token] = (rid, values["bytes"], values["sha256"])
        scheme, host, path = "https", self.host, SIGNED
        if variant == "id3":
            rid = "R7x"
        elif variant == "id17":
            rid = "R7x2Q9R7x2Q9R7x2Q"
        elif variant == "id_dash":
            rid = "R7x-Q9"
        elif variant == "foreign_host":
            host = "elsewhere.quorvane.test"
        elif variant == "port8443":
            host = self.host + ":8443"
        elif variant == "http":
            scheme = "http"
        elif variant == "no_sign":
            path = "/storage/v1/object/upload/"
        upload = f"{scheme}://{host}{path}reports/{rid}.zip?token={token}"
        return 200, json.dumps({"id": rid, "upload_url": upload}, separators=(",", ":"))

    def put(self, url, headers, body):
        token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        with self.lock:
            known = self.uploads.pop(token, None)
        if known is None:
            return 403, '{"error":"token"}'
        rid, length, digest = known
        if headers.get("Content-Type") != "application/zip" or headers.get("x-upsert") != "false":
            return 400, '{"error":"headers"}'
        if len(body) != length or hashlib.sha256(body).hexdigest() != digest:
            return 400, '{"error":"body"}'
        if self.store:
            with open(os.path.join(self.store, rid + ".zip"), "wb") as f:
                f.write(body)
        return 200, '{"Key":"reports/' + rid + '.zip"}'

    def feedback(self, body):
        order = ["source", "version", "rating", "text", "bundle_id", "pc_id", "contact", "consent"]
        doc = json.loads(body, object_pairs_hook=list)
        names = [k for k, _ in doc]
        values = dict(doc)
        if len(set(names)) != len(names) or [n for n in order if n in names] != names:
            return 400, '{"error":"members"}'
        if values.get("source") != "app" or values.get("consent") is not True or values.get("version") != "1.1.0":
            return 400, '{"error":"values"}'
        if values.get("rating") not in ("worked", "small", "broke"):
            return 400, '{"error":"rating"}'
        return 200, '{"ok":true}'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--service-host", default="service.quorvane.test")
    ap.add_argument("--store", default="")
    args = ap.parse_args()
    log_lock = threading.Lock()
    service = Service(args.service_host, args.store)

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
            key = f"{self.command} {url.path}"
            route = script.get(key)
            if route is None:
                for k, v in script.items():
                    if k.endswith("*") and key.startswith(k[:-1]):
                        route = v
                        break
            if route is not None and route.get("silent"):
                while self.rfile.read(1):
                    time.sleep(0.05)
                return
            if route is None or "variant" in route:
                status, out = service.answer(self.command, url, self.headers, body, (route or {}).get("variant"))
                self.answer(status, out.encode(), {})
                return
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    out = f.read()
            else:
                out = route.get("body", "").encode()
            self.answer(route.get("status", 200), out, route.get("headers", {}), route.get("stall_after"),
                        route.get("cut_after"))

        def answer(self, status, out, headers, stall_after=None, cut_after=None):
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
            if cut_after is not None:
                self.wfile.write(out[:cut_after])
                self.wfile.flush()
                self.close_connection = True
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
