"""A small Model Context Protocol client over standard input and output, for the fake agents.

The fake `claude` and `codex` programs use it in their live mode to start the MCP server named
in the configuration they were given (for Tamberlow: the real `tamberlow context-server`), and
to speak to it over the real protocol: JSON-RPC 2.0, one message per line.

Interface (stable; later changes only add to it):

    from mcp_client import McpClient, McpError, McpTimeout

    with McpClient(command, args, env=None, cwd=None, timeout=30.0) as client:
        info = client.initialize()            # the server's InitializeResult (a dict)
        tools = client.list_tools()           # list of tool dicts (every page of tools/list)
        result = client.call_tool("list_changes", {"cursor": 0})
        # result: the CallToolResult dict, e.g.
        #   {"content": [{"type": "text", "text": "..."}], "structuredContent": {...},
        #    "isError": False}
        text = McpClient.result_text(result)  # the text of the first text content item
        data = McpClient.result_json(result)  # structuredContent, else that text parsed
    # leaving the block closes the server's input and waits for it (see close())

    McpClient(command, args, env=None, cwd=None, timeout=30.0)
        command: the program to start (absolute path, as an agent's configuration names it);
        args: its arguments (list of str); env: the child's whole environment (dict), None for
        this process's own; cwd: its working folder, None for ours; timeout: seconds to wait
        for each answer. Nothing starts until start() (or `with`).
    start() -> self                 starts the server with pipes on its three streams.
    pid -> int                      the server's process ID (after start()).
    initialize(protocol_version="2025-06-18", client_name="fake-agent",
               client_version="1") -> dict
                                    sends "initialize" and then "notifications/initialized".
    request(method, params=None) -> dict
                                    one request; returns its "result", raises McpError for an
                                    error answer, McpTimeout when nothing comes in time,
                                    McpClosed when the server's output ends first.
    notify(method, params=None)     one notification (no answer).
    list_tools() -> list            "tools/list", following nextCursor.
    call_tool(name, arguments) -> dict
                                    "tools/call"; a tool's refusal is a result with
                                    "isError": True, not an exception.
    close(timeout=10.0) -> int      closes the server's input, waits for it to end (killing it
                                    after `timeout` seconds) and returns its exit status
                                    (negative: the signal that ended it). Idempotent.
    stderr() -> str                 what the server wrote to standard error so far (complete
                                    after close()).
    transcript -> list              every message sent and received, in order, as
                                    ("send" | "receive", dict) pairs.

Messages the server sends on its own are handled as a client must: a "ping" request is
answered with an empty result, any other request with "method not found"; notifications are
kept in `notifications` and otherwise ignored. Answers to unknown IDs are ignored.
"""

import json
import os
import queue
import subprocess
import threading

DEFAULT_PROTOCOL_VERSION = "2025-06-18"


class McpError(Exception):
    """An error answer: code, message and data of the JSON-RPC error object."""

    def __init__(self, method, error):
        self.method = method
        self.error = error if isinstance(error, dict) else {"message": str(error)}
        self.code = self.error.get("code")
        self.message = self.error.get("message", "")
        super().__init__(f"{method}: {self.code}: {self.message}")


class McpTimeout(Exception):
    """No answer within the client's time limit."""


class McpClosed(Exception):
    """The server's output ended before the answer came."""


class McpClient:
    def __init__(self, command, args, env=None, cwd=None, timeout=30.0):
        self.command = command
        self.args = list(args)
        self.env = env
        self.cwd = cwd
        self.timeout = timeout
        self.transcript = []
        self.notifications = []
        self._proc = None
        self._next_id = 1
        self._lines = queue.Queue()
        self._stderr = []
        self._stderr_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._threads = []
        self._status = None

    # --- lifetime -------------------------------------------------------------------------

    def start(self):
        if self._proc is not None:
            return self
        self._proc = subprocess.Popen(
            [self.command] + self.args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env,
            cwd=self.cwd,
            close_fds=True,
        )
        out = threading.Thread(target=self._pump_stdout, daemon=True)
        err = threading.Thread(target=self._pump_stderr, daemon=True)
        out.start()
        err.start()
        self._threads = [out, err]
        return self

    @property
    def pid(self):
        return self._proc.pid if self._proc is not None else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self, timeout=10.0):
        if self._proc is None:
            return None
        if self._status is not None:
            return self._status
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._status = self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._status = self._proc.wait()
        for t in self._threads:
            t.join(timeout=5)
        return self._status

    def stderr(self):
        with self._stderr_lock:
            return "".join(self._stderr)

    # --- protocol -------------------------------------------------------------------------

    def initialize(self, protocol_version=DEFAULT_PROTOCOL_VERSION, client_name="fake-agent",
                   client_version="1"):
        result = self.request("initialize", {
            "protocolVersion": protocol_version,
            "capabilities": {},
            "clientInfo": {"name": client_name, "version": client_version},
        })
        self.notify("notifications/initialized")
        return result

    def list_tools(self):
        tools = []
        cursor = None
        while True:
            params = {"cursor": cursor} if cursor else None
            result = self.request("tools/list", params)
            tools.extend(result.get("tools") or [])
            cursor = result.get("nextCursor")
            if not cursor:
                return tools

    def call_tool(self, name, arguments=None):
        return self.request("tools/call", {"name": name, "arguments": arguments or {}})

    def request(self, method, params=None):
        self.start()
        ident = self._next_id
        self._next_id += 1
        message = {"jsonrpc": "2.0", "id": ident, "method": method}
        if params is not None:
            message["params"] = params
        self._send(message)
        while True:
            reply = self._receive()
            if "method" in reply:
                self._handle_server_message(reply)
                continue
            if reply.get("id") != ident:
                continue
            if "error" in reply:
                raise McpError(method, reply["error"])
            return reply.get("result") or {}

    def notify(self, method, params=None):
        self.start()
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self._send(message)

    # --- results --------------------------------------------------------------------------

    @staticmethod
    def result_text(result):
        for item in result.get("content") or []:
            if isinstance(item, dict) and item.get("type") == "text":
                return item.get("text", "")
        return ""

    @staticmethod
    def result_json(result):
        structured = result.get("structuredContent")
        if structured is not None:
            return structured
        try:
            return json.loads(McpClient.result_text(result))
        except ValueError:
            return None

    # --- plumbing -------------------------------------------------------------------------

    def _send(self, message):
        line = json.dumps(message, separators=(",", ":"), ensure_ascii=False) + "\n"
        with self._write_lock:
            self.transcript.append(("send", message))
            self._proc.stdin.write(line.encode("utf-8"))
            self._proc.stdin.flush()

    def _receive(self):
        try:
            line = self._lines.get(timeout=self.timeout)
        except queue.Empty:
            raise McpTimeout(f"no answer from the MCP server within {self.timeout} s") from None
        if line is None:
            raise McpClosed("the MCP server's output ended; standard error: " + self.stderr())
        message = json.loads(line)
        self.transcript.append(("receive", message))
        return message

    def _handle_server_message(self, message):
        if "id" not in message:
            self.notifications.append(message)
            return
        if message.get("method") == "ping":
            self._send({"jsonrpc": "2.0", "id": message["id"], "result": {}})
        else:
            self._send({"jsonrpc": "2.0", "id": message["id"],
                        "error": {"code": -32601,
                                  "message": "method not found: " + str(message.get("method"))}})

    def _pump_stdout(self):
        for raw in self._proc.stdout:
            line = raw.decode("utf-8", errors="replace").strip()
            if line:
                self._lines.put(line)
        self._lines.put(None)

    def _pump_stderr(self):
        while True:
            chunk = self._proc.stderr.read1(65536) if hasattr(self._proc.stderr, "read1") \
                else os.read(self._proc.stderr.fileno(), 65536)
            if not chunk:
                return
            with self._stderr_lock:
                self._stderr.append(chunk.decode("utf-8", errors="replace"))
