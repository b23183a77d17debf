#!/usr/bin/env python3
"""A loopback release host for the updater's tests.

    release_server.py --dir DIR [--lifetime SECONDS]

At start it makes a test CA and certificates in DIR/tls (tls_certs.py), then listens on
127.0.0.1, each on a port of its own (port 0: the system picks):
  tls         TLS with a certificate for IP 127.0.0.1 signed by the test CA (DIR/tls/ca.pem)
  selfsigned  TLS with a self-signed certificate for IP 127.0.0.1
  wrongname   TLS with a certificate for DNS:release.invalid signed by the test CA
  plain       plain HTTP
and prints one line of JSON to standard output: {"tls": port, ..., "ca": path}.

Every request is answered from DIR/routes.json, read again for each request:
  {"/path": {"status": 200, "file": "name under DIR/site", "body": "literal text",
             "redirect": "Location", "length": true, "declare": N, "truncate": N,
             "extra": N, "stall": seconds, "stall_after": N, "chunk": N, "delay": seconds}}
  status     the status (default 200; 302 with a redirect)
  file/body  the body: a file of DIR/site (default: the path itself), or the literal text
  redirect   a Location header
  length     false sends no Content-Length and ends the body by closing the connection
  declare    a Content-Length other than the body's own
  truncate   sends only the first N bytes of the body, then closes
  extra      appends N more bytes to the body
  stall      after the headers and stall_after bytes of the body (default 0), waits this long
  chunk/delay  sends the body N bytes at a time with a pause between
A path without a route is served from DIR/site when the file exists, else 404.

Each request is appended to DIR/requests.jsonl: listener, method, path and headers.

It ends when its standard input reaches its end, on SIGTERM, or after --lifetime seconds
(default 300), whichever comes first.
"""

import argparse
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tls_certs  # noqa: E402


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(folder, listener, lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def log_request_entry(self):
            entry = {"listener": listener, "method": self.command, "path": self.path,
                     "headers": {k: v for k, v in self.headers.items()}}
            with lock:
                with open(os.path.join(folder, "requests.jsonl"), "a") as f:
                    f.write(json.dumps(entry) + "\n")

        def route(self):
            try:
                with open(os.path.join(folder, "routes.json")) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            return routes.get(self.path.split("?", 1)[0])

        def body_of(self, route):
            if "body" in route:
                return route["body"].encode()
            name = route.get("file", self.path.split("?", 1)[0].lstrip("/"))
            path = os.path.join(folder, "site", name)
            if not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def do_GET(self):
            self.log_request_entry()
            route = self.route()
            if route is None:
                route = {}
            body = self.body_of(route)
            status = route.get("status", 302 if "redirect" in route else 200)
            if body is None:
                if status == 200 and "redirect" not in route:
                    status, body = 404, b"not found\n"
                else:
                    body = b""
            body += b"x" * route.get("extra", 0)
            self.send_response(status)
            if "redirect" in route:
                self.send_header("Location", route["redirect"])
            length = route.get("declare", len(body))
            if route.get("length", True):
                self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if "truncate" in route:
                body = body[:route["truncate"]]
            stall_after = route.get("stall_after", 0)
            try:
                if "stall" in route:
                    self.wfile.write(body[:stall_after])
                    self.wfile.flush()
                    time.sleep(route["stall"])
                    body = body[stall_after:]
                chunk = route.get("chunk", 0)
                if chunk > 0:
                    for i in range(0, len(body), chunk):
                        self.wfile.write(body[i:i + chunk])
                        self.wfile.flush()
                        time.sleep(route.get("delay", 0))
                else:
                    self.wfile.write(body)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

    return Handler


def serve(folder, listener, lock, context=None):
    server = Server(("127.0.0.1", 0), make_handler(folder, listener, lock))
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tls_context(pem, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    folder = os.path.abspath(args.dir)
    tls = os.path.join(folder, "tls")
    os.makedirs(tls, exist_ok=True)
    os.makedirs(os.path.join(folder, "site"), exist_ok=True)
    ca = tls_certs.make_ca(tls)
    good = tls_certs.make_server(tls, "server", "IP:127.0.0.1", ca)
    selfsigned = tls_certs.make_server(tls, "selfsigned", "IP:127.0.0.1")
    wrongname = tls_certs.make_server(tls, "wrongname", "DNS:release.invalid", ca)

    lock = threading.Lock()
    ports = {
        "tls": serve(folder, "tls", lock, tls_context(*good)),
        "selfsigned": serve(folder, "selfsigned", lock, tls_context(*selfsigned)),
        "wrongname": serve(folder, "wrongname", lock, tls_context(*wrongname)),
        "plain": serve(folder, "plain", lock),
        "ca": ca[0],
    }
    print(json.dumps(ports), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_input():
        sys.stdin.read()
        done.set()

    threading.Thread(target=watch_input, daemon=True).start()
    done.wait(args.lifetime)


if __name__ == "__main__":
    main()
