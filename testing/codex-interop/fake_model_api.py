#!/usr/bin/env python3
"""A loopback stand-in for the model provider's API, for running the real `codex` CLI offline.

    fake_model_api.py --dir DIR --scenario FILE [--lifetime SECONDS]

What it sets up in DIR (a private folder of the test):
  ca.pem, ca.key          a test certificate authority, made with the openssl command
  server.pem, server.key  a certificate for the provider's API host signed by that CA
  ca-bundle.pem           the system's CA bundle followed by the test CA: give it to codex as
                          SSL_CERT_FILE
  port                    the loopback port of the proxy, written once it listens
  requests/NNN.json       every request the fake API received: method, path, headers, body
                          (parsed when it is JSON)

It listens on 127.0.0.1 as an HTTP proxy that accepts only CONNECT to the API host, on port
443: it terminates TLS there with the server certificate and answers the requests itself.
Every other host is refused with 403, plain proxy requests too; the WebSocket upgrade of the
Responses endpoint gets 404 (codex then falls back to HTTPS). Nothing is ever forwarded
anywhere: no connection leaves the machine.

The scenario (JSON) says how POST /v1/responses answers:
  {"mode": "analysis",
   "calls": [{"tool": "list_changes", "arguments": {...}}, ...],
   "analysis": "<the final message text>"}
      first a client-side tool search (the context tools are deferred behind it), then one
      function call per entry of "calls" in the tool server's namespace, each after the
      previous call's output came back, and last an assistant message with the analysis
      text. An argument value "$change:N" is replaced by the ID of the N-th change that the
      first list_changes output named.
  {"mode": "status", "status": 401, "body": {...}}
      every request is answered with that HTTP status and JSON body.
  {"mode": "failed", "error": {"code": "...", "message": "..."}}
      every request is answered with a stream that ends in response.failed with that error.

It ends when its standard input reaches its end (the test closed it or died), on SIGTERM, or
after --lifetime seconds (default 600), whichever comes first.
"""

import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tls_certs import make_certificates  # noqa: E402

API_HOST = "api.openai.com"


class State:
    def __init__(self, folder, scenario):
        self.folder = folder
        self.scenario = scenario
        self.lock = threading.Lock()
        self.count = 0
        os.makedirs(os.path.join(folder, "requests"), exist_ok=True)

    def log(self, entry):
        with self.lock:
            self.count += 1
            n = self.count
        path = os.path.join(self.folder, "requests", f"{n:03d}.json")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(entry, f, ensure_ascii=False, indent=1)
        os.replace(tmp, path)


def sse(events):
    out = []
    for event in events:
        out.append(f"event: {event['type']}\ndata: {json.dumps(event)}\n\n")
    return "".join(out).encode()


def usage():
    return {"input_tokens": 30, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": 15, "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 45}


def items_of_type(request, kind):
    found = []
    for item in request.get("input") or []:
        if isinstance(item, dict) and item.get("type") == kind:
            found.append(item)
    return found


def output_text(item):
    """The text of a function call's output as codex sends it back."""
    output = item.get("output")
    if isinstance(output, str):
        return output
    if isinstance(output, list):
        return "".join(part.get("text", "") for part in output if isinstance(part, dict))
    if isinstance(output, dict):
        return output.get("content") if isinstance(output.get("content"), str) else json.dumps(output)
    return ""


def changes_named(text):
    """The change IDs a list_changes output named, in order (the output may wrap the tool's
    JSON text in content records)."""
    def walk(value):
        if isinstance(value, str):
            # Codex puts a line of timing before the tool's text ("Wall time: ...\nOutput:\n").
            start = value.find("{")
            if start < 0:
                return None
            try:
                parsed, _ = json.JSONDecoder().raw_decode(value[start:])
            except ValueError:
                return None
            return walk(parsed)
        if isinstance(value, dict):
            if isinstance(value.get("changes"), list):
                return [c.get("id") for c in value["changes"] if isinstance(c, dict)]
            for v in value.values():
                got = walk(v)
                if got is not None:
                    return got
        if isinstance(value, list):
            for v in value:
                got = walk(v)
                if got is not None:
                    return got
        return None
    return walk(text) or []


def resolve(value, changes):
    if isinstance(value, str) and value.startswith("$change:"):
        index = int(value.split(":", 1)[1])
        return changes[index] if index < len(changes) else value
    if isinstance(value, dict):
        return {k: resolve(v, changes) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve(v, changes) for v in value]
    return value


def analysis_answer(request, scenario):
    """The next step of the analysis scenario, from what the request already holds."""
    calls = scenario.get("calls") or []
    response_id = f"resp_{time.time_ns()}"
    events = [{"type": "response.created", "response": {"id": response_id}}]
    if not items_of_type(request, "tool_search_output"):
        item = {"type": "tool_search_call", "id": "ts_1", "call_id": "call_search",
                "status": "completed", "execution": "client",
                "arguments": {"query": "tamberlow context tools", "limit": 10}}
    else:
        outputs = items_of_type(request, "function_call_output")
        if len(outputs) < len(calls):
            changes = changes_named(output_text(outputs[0])) if outputs else []
            step = calls[len(outputs)]
            arguments = resolve(step.get("arguments") or {}, changes)
            n = len(outputs) + 1
            item = {"type": "function_call", "id": f"fc_{n}", "call_id": f"call_{n}",
                    "namespace": "mcp__tamberlow", "name": step["tool"],
                    "arguments": json.dumps(arguments), "status": "completed"}
        else:
            item = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": scenario.get("analysis", ""),
                                 "annotations": []}]}
    events.append({"type": "response.output_item.added", "output_index": 0, "item": item})
    events.append({"type": "response.output_item.done", "output_index": 0, "item": item})
    events.append({"type": "response.completed",
                   "response": {"id": response_id, "usage": usage()}})
    return events


class ApiHandler(http.server.BaseHTTPRequestHandler):
    """The provider's API behind the terminated TLS connection."""
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items())}
        try:
            entry["body"] = json.loads(body) if body else None
        except ValueError:
            entry["rawBody"] = body.decode("utf-8", errors="replace")
        self.server_state.log(entry)
        return entry.get("body")

    def reply(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        self.record(b"")
        self.reply(404, "application/json", b'{"error":{"message":"not found"}}')

    def do_POST(self):
        request = self.record(self.read_body())
        if self.path.split("?", 1)[0] != "/v1/responses" or not isinstance(request, dict):
            self.reply(404, "application/json", b'{"error":{"message":"not found"}}')
            return
        scenario = self.server_state.scenario
        mode = scenario.get("mode")
        if mode == "status":
            body = json.dumps(scenario.get("body") or {}).encode()
            self.reply(int(scenario.get("status", 500)), "application/json", body)
        elif mode == "failed":
            response_id = f"resp_{time.time_ns()}"
            self.reply(200, "text/event-stream", sse([
                {"type": "response.created", "response": {"id": response_id}},
                {"type": "response.failed",
                 "response": {"id": response_id, "status": "failed",
                              "error": scenario.get("error") or {}}},
            ]))
        else:
            self.reply(200, "text/event-stream", sse(analysis_answer(request, scenario)))


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002
        pass

    def refuse(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        self.server.state.log({"method": "CONNECT", "path": self.path,
                               "headers": dict(self.headers.items())})
        if host != API_HOST or port != "443":
            self.refuse()
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        try:
            tls = self.server.tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            self.close_connection = True
            return
        handler = type("Bound", (ApiHandler,), {"server_state": self.server.state})
        try:
            handler(tls, self.client_address, self.server)
        except (ssl.SSLError, OSError):
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = refuse


class Proxy(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    pem, key = make_certificates(args.dir, API_HOST)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem, key)
    tls.set_alpn_protocols(["http/1.1"])

    server = Proxy(("127.0.0.1", 0), ProxyHandler)
    server.state = State(args.dir, scenario)
    server.tls = tls
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    threading.Timer(args.lifetime, stop).start()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    os._exit(0)


if __name__ == "__main__":
    main()
