#!/usr/bin/python3
"""A fake `codex` (codex-cli 0.177.3) for tests, installed as described in common.py.

Probes: "--version", "exec --help", "login status" and "debug models --bundled" answer as the
real tool does (samples/). Anything else must be the adapter's analysis command line; the fake
checks it whole: the argument list in its order, every "-c" value parsing as TOML and holding
what it must, the environment (only the runner's allow-listed variables), the schema file and
the model catalogue copy (private files in TMPDIR; the schema byte for byte, the catalogue as
compact JSON with sorted keys, integers written as integers, every tool capability switched
off in every model), the working folder (the bundle's "run" folder) and the prompt on standard
input. Every violation is noted in the call's record and, in live mode, refused with exit
status 86 before anything starts (the real tool refuses unknown or malformed configuration
too).

Scenario keys (all optional):
  "version": {"stdout", "stderr", "exit"}      overrides the "--version" answer
  "help": {"dropFlags": [...]} or {"stdout", "stderr", "exit"}
  "login": {"signedIn": bool} or {"stdout", "stderr", "exit"}
  "models": {"stdout": text} or {"file": path} or {"stderr", "exit"}
                            the "debug models --bundled" answer (default: the real catalogue)
  "expectArgs": [...]       the exact analysis argument list ({"glob": p} matches one argument)
  "mode": "live" (default) or "replay"
  "replay": {
     "lines": [str, ...]    printed one per line (a line feed added to each)
     "raw": str             printed as it is (after "lines")
     "sample": name         a file of samples/ printed as it is (before "lines")
     "stderr": str, "stderrSample": name, "exit": int (default 0),
     "sleepSeconds": float  before exiting; "hang": true sleeps until killed
  }
  "live": {
     "fallback": true (default): print the WebSocket retries and the fallback item first, as
              the real tool does when the provider has no WebSocket endpoint
     "diffs": "all" (default), "first" (first page of each) or "none"; binary changes are never
              read. A map {fileId: "all" | "first" | "none"} chooses per file.
     "explainOmissions": true (default): files left unread are reported with
              explain_diff_omissions
     "readFile": true (default), "search": true (default), "prContext": true (default)
     "thinkSeconds": float   sleep after the reading, before the answer
     "items": [item, ...]   extra items (e.g. a command execution) printed as item.started and
              item.completed before the final message
     "document": {...}       the final agent message instead of the one built from what the
              tools returned; "message": str the message's raw text
     "turnFailed": str       end with the provider's error instead ("error" and "turn.failed"
              lines, exit 1)
     "stderr": str           written to standard error before the end
     "hangAfterInitialize": true  start the server, initialise, then sleep until killed
     "exit": int             exit status after the last line (default 0)
  }

Live mode records in the call's "reads": the listed file IDs, the diff bytes read per file ID,
the files whose whole diff was read, and the tool calls made (name, arguments, whether the
result was an error). "serverPid" is the context server's process ID.
"""

import json
import math
import os
import sys
import time
import uuid

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)

from common import (Fake, answer, argv_problems, compact_sorted_json,  # noqa: E402
                    private_file_problems, probe_help, sample, toml_value_problem)
from analysis_document import build_document  # noqa: E402
from live_session import read_change, replay  # noqa: E402
from mcp_client import McpClient  # noqa: E402

VERSION_OUTPUT = "codex-cli 0.177.3\n"
SIGNED_IN = "API key configured - ***\nAuthentication is checked when you send a request.\n"
SIGNED_OUT = "Not logged in\n"
SCHEMA = os.path.join(HERE, "..", "..", "internal", "analysis", "analysis.schema.json")
SERVER = "tamberlow"
CONTEXT_TOOLS = ["list_changes", "read_pr_context", "read_diff", "read_file", "search_snapshot",
                 "explain_diff_omissions"]
# What the catalogue copy must set in every model, so that the model is offered no tool besides
# the MCP servers' (and Codex's own tool search and MCP resource tools).
TOOLS_OFF = {
    "shell_type": "disabled",
    "experimental_supported_tools": [],
    "apply_patch_tool_type": None,
    "input_modalities": ["text"],
    "node_repl_disabled": True,
    "tool_mode": "direct",
    "multi_agent_version": "disabled",
}
FIXED_FLAGS = ["exec", "--json", "--output-schema", None, "--sandbox", "read-only", "--ephemeral",
               "--ignore-user-config", "--ignore-rules", "--strict-config",
               "--skip-git-repo-check", "--color", "never", "--model", None]
# The configuration overrides in their order: key and the value it must hold (None: checked
# on its own below).
OVERRIDES = [
    ("approval_policy", "never"),
    ("shell_environment_policy.inherit", "none"),
    ("web_search", "disabled"),
    ("memories.use_memories", False),
    ("memories.generate_memories", False),
    ("features.remote_plugin", False),
    ("features.view_image", False),
    ("features.shell_snapshot", False),
    ("model_reasoning_effort", None),
    ("model_catalog_json", None),
    ("mcp_servers.tamberlow.command", None),
    ("mcp_servers.tamberlow.args", None),
    ("mcp_servers.tamberlow.required", True),
    ("mcp_servers.tamberlow.enabled_tools", CONTEXT_TOOLS),
    ("mcp_servers.tamberlow.default_tools_approval_mode", "approve"),
    ("mcp_servers.tamberlow.startup_timeout_sec", 15),
    ("mcp_servers.tamberlow.tool_timeout_sec", 30),
]
# What the real tool hands an MCP server of its environment.
MCP_ENV = ["HOME", "LOGNAME", "PATH", "SHELL", "USER", "LANG", "LC_ALL", "TERM", "TMPDIR", "TZ"]


def probe_login(fake):
    spec = fake.scenario.get("login") or {}
    if spec.get("signedIn", True) is False:
        answer(fake, {}, "", SIGNED_OUT, 1)
    # The real tool writes its answer to standard error.
    answer(fake, {k: v for k, v in spec.items() if k != "signedIn"}, "", SIGNED_IN)


def bundled_catalogue(fake):
    spec = fake.scenario.get("models") or {}
    if "stdout" in spec:
        return spec["stdout"]
    if "file" in spec:
        with open(spec["file"], encoding="utf-8") as f:
            return f.read()
    return sample("codex-debug-models-bundled.json")


def probe_models(fake):
    spec = fake.scenario.get("models") or {}
    if spec.get("exit"):
        answer(fake, {"stdout": "", "stderr": spec.get("stderr", ""), "exit": spec["exit"]})
    answer(fake, {}, bundled_catalogue(fake))


# --- the analysis command line -------------------------------------------------------------

def parse_run_args(argv):
    """Splits the analysis command line; returns (values, overrides, problems)."""
    problems = []
    values = {}
    pos = 0
    for i, want in enumerate(FIXED_FLAGS):
        if pos >= len(argv):
            return values, {}, problems + [f"the arguments end before {want or 'a value'}"]
        got = argv[pos]
        if want is None:
            values[FIXED_FLAGS[i - 1]] = got
        elif got != want:
            return values, {}, problems + [f"argument {pos + 1} is {got!r}, want {want!r}"]
        pos += 1
    overrides = {}
    for key, _ in OVERRIDES:
        if pos + 1 >= len(argv) or argv[pos] != "-c":
            got = argv[pos] if pos < len(argv) else "the end of the arguments"
            return values, overrides, problems + [f"argument {pos + 1} is {got!r}, want -c {key}"]
        assignment = argv[pos + 1]
        name, sep, text = assignment.partition("=")
        if not sep or name != key:
            return values, overrides, problems + [f"override {assignment!r}, want key {key}"]
        overrides[key] = text
        pos += 2
    tail = argv[pos:]
    if len(tail) != 3 or tail[0] != "-C" or tail[2] != "-":
        problems.append(f"the arguments end with {tail!r}, want -C <run folder> -")
    else:
        values["-C"] = tail[1]
    return values, overrides, problems


def toml_values(overrides):
    """Each override read as TOML the way the real tool reads it; returns (values, problems)."""
    import tomllib
    parsed = {}
    problems = []
    for key, text in overrides.items():
        problem = toml_value_problem(text)
        if problem:
            problems.append(f"-c {key}: {problem}")
            continue
        parsed[key] = tomllib.loads("value = " + text)["value"]
    return parsed, problems


def integral_floats(text):
    found = []

    def on_float(s):
        v = float(s)
        if math.isfinite(v) and v == int(v):
            found.append(s)
        return v

    json.loads(text, parse_float=on_float)
    return found


def check_catalogue(fake, path, served):
    """The catalogue copy; returns (parsed copy or None, problems)."""
    tmp = fake.env.get("TMPDIR") or "/tmp"
    problems = private_file_problems(path, tmp, "tamberlow-codex-models-", ".json")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        return None, problems + [f"model catalogue unreadable: {e.strerror}"]
    fake.record(catalogue={"path": path, "bytes": len(text.encode("utf-8")),
                           "mode": f"{os.lstat(path).st_mode & 0o777:04o}"})
    try:
        copy = json.loads(text)
    except ValueError as e:
        return None, problems + [f"model catalogue is not JSON: {e}"]
    if compact_sorted_json(copy) != text:
        problems.append("model catalogue is not compact JSON with sorted keys")
    floats = integral_floats(text)
    if floats:
        problems.append(f"model catalogue writes integers as {floats[0]} (Codex expects i64)")
    if not isinstance(copy, dict) or list(copy) != ["models"] or not isinstance(
            copy.get("models"), list):
        return None, problems + ["model catalogue must hold exactly the models list"]
    original = json.loads(served).get("models")
    if len(copy["models"]) != len(original):
        problems.append(f"model catalogue has {len(copy['models'])} models, Codex bundles "
                        f"{len(original)}")
    for i, (model, source) in enumerate(zip(copy["models"], original)):
        if not isinstance(model, dict):
            problems.append(f"model {i} is not an object")
            continue
        for key, want in TOOLS_OFF.items():
            if key not in model or model[key] != want:
                problems.append(f"model {model.get('slug')!r}: {key} is "
                                f"{model.get(key, '<absent>')!r}, want {want!r}")
        kept = {k: v for k, v in model.items() if k not in TOOLS_OFF}
        wanted = {k: v for k, v in source.items() if k not in TOOLS_OFF}
        if kept != wanted:
            problems.append(f"model {model.get('slug')!r} lost or changed members of the "
                            "bundled catalogue")
    return copy, problems


def check_schema_file(fake, path):
    tmp = fake.env.get("TMPDIR") or "/tmp"
    problems = private_file_problems(path, tmp, "tamberlow-analysis-schema-", ".json")
    try:
        with open(path, "rb") as f:
            got = f.read()
        with open(SCHEMA, "rb") as f:
            want = f.read()
    except OSError as e:
        return problems + [f"output schema unreadable: {e.strerror}"]
    if got != want:
        problems.append("output schema is not the analysis schema byte for byte")
    return problems


def check_run(fake):
    values, overrides, problems = parse_run_args(fake.argv)
    expected = fake.scenario.get("expectArgs")
    if expected is not None:
        problems += argv_problems(expected, fake.argv)
    parsed, more = toml_values(overrides)
    problems += more
    for key, want in OVERRIDES:
        if want is not None and key in parsed and parsed[key] != want:
            problems.append(f"-c {key} is {parsed[key]!r}, want {want!r}")
    if "--output-schema" in values:
        problems += check_schema_file(fake, values["--output-schema"])
    catalogue = None
    if isinstance(parsed.get("model_catalog_json"), str):
        catalogue, more = check_catalogue(fake, parsed["model_catalog_json"],
                                          bundled_catalogue(fake))
        problems += more
    elif "model_catalog_json" in parsed:
        problems.append("-c model_catalog_json is not a string")
    model = values.get("--model")
    effort = parsed.get("model_reasoning_effort")
    if catalogue is not None and model is not None:
        found = [m for m in catalogue.get("models", []) if isinstance(m, dict)
                 and m.get("slug") == model]
        if not found:
            problems.append(f"--model {model!r} is not in the model catalogue")
        else:
            efforts = [level.get("effort") for level in found[0].get(
                "supported_reasoning_levels") or []]
            if effort not in efforts:
                problems.append(f"reasoning effort {effort!r} is not offered by {model}")
    entry = None
    command = parsed.get("mcp_servers.tamberlow.command")
    args = parsed.get("mcp_servers.tamberlow.args")
    if command is not None:
        if not isinstance(command, str) or not command.startswith("/") or not os.access(
                command, os.X_OK):
            problems.append(f"MCP server command {command!r} is not an absolute executable")
        if (not isinstance(args, list) or len(args) != 7 or args[0] != "context-server"
                or args[1] != "--data-root" or args[3] != "--bundle" or args[5] != "--digest"
                or not all(isinstance(a, str) for a in args)):
            problems.append(f"MCP server arguments are not the context server's: {args!r}")
        else:
            digest = args[6]
            if len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
                problems.append(f"bundle digest {digest!r} is not 64 lower-case hex characters")
            entry = {"command": command, "args": args}
    prompt = fake.read_stdin()
    if not prompt or len(prompt.encode("utf-8")) > 16384:
        problems.append(f"launch prompt has {len(prompt.encode('utf-8'))} bytes")
    if entry is not None:
        run_folder = os.path.join(entry["args"][4], "run")
        if values.get("-C") != run_folder:
            problems.append(f"-C {values.get('-C')!r} is not the bundle's run folder")
        if os.path.realpath(os.getcwd()) != os.path.realpath(run_folder):
            problems.append(f"working folder {os.getcwd()} is not the bundle's run folder")
        if entry["args"][6] not in prompt:
            problems.append("launch prompt does not name the bundle's digest")
    fake.record(overrides=overrides, model=model, effort=effort)
    for p in problems:
        fake.problem(p)
    return values, entry, problems


# --- stream lines --------------------------------------------------------------------------

class Stream:
    def __init__(self, fake):
        self.fake = fake
        self.items = 0

    def emit(self, obj):
        self.fake.emit(obj)

    def next_id(self):
        ident = f"item_{self.items}"
        self.items += 1
        return ident

    def start(self, fallback):
        self.emit({"type": "thread.started", "thread_id": str(uuid.uuid4())})
        self.emit({"type": "turn.started"})
        if fallback:
            reason = ("unexpected status 404 Not Found: Unknown error, url: "
                      "wss://api.openai.com/v1/responses")
            for n in range(2, 6):
                self.emit({"type": "error", "message": f"Reconnecting... {n}/5 ({reason})"})
            self.emit({"type": "item.completed", "item": {
                "id": self.next_id(), "type": "error",
                "message": "Falling back from WebSockets to HTTPS transport. " + reason}})

    def item(self, item, started=True):
        item = dict(item)
        item.setdefault("id", self.next_id())
        if started:
            self.emit({"type": "item.started", "item": item})
        self.emit({"type": "item.completed", "item": item})

    def reasoning(self, text):
        self.emit({"type": "item.completed", "item": {"id": self.next_id(), "type": "reasoning",
                                                      "text": text}})

    def tool_call(self, name, arguments, call):
        ident = self.next_id()
        item = {"id": ident, "type": "mcp_tool_call", "server": SERVER, "tool": name,
                "arguments": arguments, "result": None, "error": None, "status": "in_progress"}
        self.emit({"type": "item.started", "item": item})
        result = call()
        done = dict(item)
        done["result"] = {"content": result.get("content") or [],
                          "structured_content": result.get("structuredContent")}
        done["status"] = "failed" if result.get("isError") else "completed"
        self.emit({"type": "item.completed", "item": done})
        return result

    def agent_message(self, text):
        self.emit({"type": "item.completed", "item": {"id": self.next_id(),
                                                      "type": "agent_message", "text": text}})

    def turn_completed(self):
        self.emit({"type": "turn.completed", "usage": {
            "input_tokens": 30, "cached_input_tokens": 0, "cache_write_input_tokens": 0,
            "output_tokens": 15, "reasoning_output_tokens": 0}})

    def turn_failed(self, message):
        self.emit({"type": "error", "message": message})
        self.emit({"type": "turn.failed", "error": {"message": message}})


# --- live mode -----------------------------------------------------------------------------

def live(fake, entry):
    spec = fake.scenario.get("live") or {}
    stream = Stream(fake)
    env = {k: v for k, v in fake.env.items() if k in MCP_ENV}
    client = McpClient(entry["command"], entry["args"], env=env, timeout=60)
    client.start()
    fake.record(serverPid=client.pid)
    try:
        client.initialize(client_name="codex-mcp-client", client_version="0.177.3")
        tools = [t.get("name") for t in client.list_tools()]
        if tools != CONTEXT_TOOLS:
            fake.problem(f"the context server offers {tools!r}")
    except Exception as e:  # the server did not start or speak MCP
        status = client.close()
        fake.err(f"Error: MCP client for `{SERVER}` failed to start: {e}\n")
        fake.die(f"MCP server failed: {e}; status {status}; {client.stderr().strip()}", 1)
    stream.start(spec.get("fallback", True))
    if spec.get("hangAfterInitialize"):
        fake.record(hanging=True)
        while True:
            time.sleep(3600)

    def invoke(name, arguments):
        return stream.tool_call(name, arguments, lambda: client.call_tool(name, arguments))

    stream.reasoning("Start with the inventory of changed files.")
    revisions, changes, evidence_file = read_change(fake, spec, invoke)

    for item in spec.get("items", []):
        stream.item(item)
    if spec.get("stderr"):
        fake.err(spec["stderr"])

    if "turnFailed" in spec:
        stream.turn_failed(spec["turnFailed"])
        status = client.close()
        fake.record(serverStatus=status, serverStderr=client.stderr())
        fake.finish(spec.get("exit", 1))

    if "message" in spec:
        text = spec["message"]
    else:
        document = spec.get("document") or build_document(revisions, changes, evidence_file)
        text = json.dumps(document, separators=(",", ":"), ensure_ascii=False)
    stream.agent_message(text)
    stream.turn_completed()
    status = client.close()
    fake.record(serverStatus=status, serverStderr=client.stderr())
    fake.finish(spec.get("exit", 0))


def main():
    fake = Fake("codex")
    argv = fake.argv
    if argv == ["--version"]:
        answer(fake, fake.scenario.get("version"), VERSION_OUTPUT)
    if argv == ["exec", "--help"]:
        probe_help(fake, "codex-exec-help.txt")
    if argv == ["login", "status"]:
        probe_login(fake)
    if argv == ["debug", "models", "--bundled"]:
        probe_models(fake)
    values, entry, problems = check_run(fake)
    mode = fake.scenario.get("mode", "live")
    if mode == "replay":
        replay(fake)
    if problems:
        fake.die("refused the analysis command line: " + "; ".join(problems))
    live(fake, entry)


if __name__ == "__main__":
    main()
