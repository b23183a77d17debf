"""Shared pieces of the fake agent programs (`fake_claude.py`, `fake_codex.py`).

How a test installs a fake: it makes a bin folder holding a symbolic link named after the tool
(`claude`, `codex`) that points at the fake's script, writes the scenario next to it as
`<link>.scenario.json`, and points the tool runner at the link. The fake finds its scenario
from the path it was started as, so nothing reaches it through the environment (the runner
passes only its allow-listed variables). Every call leaves a record in the folder
`<link>.calls/`, one JSON file per call named by its process ID, rewritten whole (through a
rename) whenever the fake learns something, so a test can read the record of a call that is
still running or was killed.

Interface (stable; later changes only add to it):

    from common import Fake

    fake = Fake("claude")            # reads the scenario, starts the call record
    fake.scenario                    # the scenario (dict; {} when there is none)
    fake.argv                        # the arguments after the program name
    fake.environment                 # the environment as the process was started with it:
                                     #   a list of "NAME=value" entries, in order
    fake.env                         # the same as a dict (the first entry of each name wins)
    fake.read_stdin() -> str         # all of standard input (once; recorded)
    fake.problem(text)               # notes a contract violation in the record
    fake.record(**fields)            # adds fields to the call's record and writes it
    fake.emit(obj)                   # one compact JSON line on standard output, flushed
    fake.out(text) / fake.err(text)  # raw text on standard output / error, flushed
    fake.finish(code=0)              # writes the record (exit code, end time) and exits
    fake.die(text, code=86)          # problem + "fake <tool>: <text>" on standard error + exit

    env_problems(tool, entries) -> list of str
        the entries against the runner's allow-list for the tool: every entry has a name,
        every name is allowed for the tool, and exactly one PATH entry stands last.
    private_file_problems(path, folder, prefix, suffix) -> list of str
        a private temporary file: a regular file (not a link) directly in `folder`, named
        prefix + decimal number + suffix, mode 0600, owned by this user.
    argv_problems(expected, actual) -> list of str
        element-by-element comparison; an expected element {"glob": pattern} matches one
        argument by fnmatch.
    toml_value_problem(text) -> str or None
        whether the text is one TOML value (as in `key = <text>`).
    compact_sorted_json(value) -> str
        JSON with object keys in byte order and no blanks (how the adapters write theirs).
    sample(name) -> str
        a file of samples/ (the real tools' captured output).
    answer(fake, override, stdout="", stderr="", code=0)
        a probe's answer and exit: the scenario's override ({"stdout", "stderr", "exit"}),
        else the given output and status.
    probe_help(fake, help_sample)
        the help probe: the sample, without the scenario's "help" "dropFlags", or its override.

Exit code 86 means the fake refused what it was given; its standard error says why.
"""

import fnmatch
import json
import os
import re
import stat
import sys
import tempfile
import time

REFUSED = 86
SAMPLES = os.path.join(os.path.dirname(os.path.realpath(__file__)), "samples")

ALLOWED_ENV_COMMON = ["PATH", "HOME", "USER", "TMPDIR", "LANG", "LC_ALL", "SSL_CERT_FILE",
                      "SSL_CERT_DIR"]
ALLOWED_ENV_EXTRA = {
    "git": ["SSH_AUTH_SOCK"],
    "gh": ["GH_HOST", "GH_CONFIG_DIR"],
    "codex": ["CODEX_HOME", "OPENAI_API_KEY"],
    "claude": ["ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR"],
}


def allowed_env(tool):
    return ALLOWED_ENV_COMMON + ALLOWED_ENV_EXTRA.get(tool, [])


def env_problems(tool, entries):
    problems = []
    allowed = set(allowed_env(tool))
    for entry in entries:
        if "=" not in entry:
            problems.append(f"environment entry without a name: {entry!r}")
            continue
        name = entry.split("=", 1)[0]
        if name not in allowed:
            problems.append(f"environment variable {name} is not allowed for {tool}")
    paths = [i for i, e in enumerate(entries) if e.startswith("PATH=")]
    if len(paths) != 1:
        problems.append(f"environment has {len(paths)} PATH entries, want exactly one")
    elif paths[0] != len(entries) - 1:
        problems.append("environment's PATH entry is not the last one")
    return problems


def private_file_problems(path, folder, prefix, suffix):
    problems = []
    if os.path.dirname(path) != folder.rstrip("/"):
        problems.append(f"{path} does not lie directly in {folder}")
    name = os.path.basename(path)
    if not re.fullmatch(re.escape(prefix) + r"[0-9]+" + re.escape(suffix), name):
        problems.append(f"{name} is not named {prefix}<number>{suffix}")
    try:
        st = os.lstat(path)
    except OSError as e:
        return problems + [f"{path}: {e.strerror}"]
    if not stat.S_ISREG(st.st_mode):
        problems.append(f"{path} is not a regular file")
    if stat.S_IMODE(st.st_mode) != 0o600:
        problems.append(f"{path} has mode {stat.S_IMODE(st.st_mode):04o}, want 0600")
    if st.st_uid != os.geteuid():
        problems.append(f"{path} is owned by user {st.st_uid}")
    return problems


def argv_problems(expected, actual):
    problems = []
    if len(expected) != len(actual):
        problems.append(f"{len(actual)} arguments, want {len(expected)}")
    for i, (want, got) in enumerate(zip(expected, actual)):
        if isinstance(want, dict) and "glob" in want:
            if not fnmatch.fnmatchcase(got, want["glob"]):
                problems.append(f"argument {i + 1} is {got!r}, want a match of {want['glob']!r}")
        elif want != got:
            problems.append(f"argument {i + 1} is {got!r}, want {want!r}")
    return problems


def toml_value_problem(text):
    import tomllib
    try:
        tomllib.loads("value = " + text)
    except tomllib.TOMLDecodeError as e:
        return f"{text!r} is not a TOML value: {e}"
    return None


def compact_sorted_json(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as f:
        return f.read()


def answer(fake, override, stdout="", stderr="", code=0):
    """A probe's answer: the scenario's override, else the real tool's."""
    override = override or {}
    fake.read_stdin()
    fake.out(override.get("stdout", stdout))
    err = override.get("stderr", stderr)
    if err:
        fake.err(err)
    fake.finish(override.get("exit", code))


def probe_help(fake, help_sample):
    opts = fake.scenario.get("help") or {}
    text = sample(help_sample)
    for flag in opts.get("dropFlags", []):
        text = text.replace(flag, "")
    answer(fake, {k: v for k, v in opts.items() if k != "dropFlags"}, text)


def start_environment():
    """The environment the process was started with, before the interpreter changed it."""
    try:
        with open("/proc/self/environ", "rb") as f:
            raw = f.read()
    except OSError:
        return [f"{k}={v}" for k, v in os.environ.items()]
    return [e.decode("utf-8", errors="surrogateescape") for e in raw.split(b"\0") if e]


class Fake:
    def __init__(self, tool):
        self.tool = tool
        self.invoked = os.path.abspath(sys.argv[0])
        self.argv = sys.argv[1:]
        self.environment = start_environment()
        self.env = {}
        for entry in self.environment:
            name, _, value = entry.partition("=")
            self.env.setdefault(name, value)
        self.scenario = {}
        scenario_path = self.invoked + ".scenario.json"
        if os.path.exists(scenario_path):
            with open(scenario_path, encoding="utf-8") as f:
                self.scenario = json.load(f)
        self._calls = self.invoked + ".calls"
        os.makedirs(self._calls, exist_ok=True)
        self._stdin = None
        self._record = {
            "pid": os.getpid(),
            "pgid": os.getpgid(0),
            "startNs": time.time_ns(),
            "argv": self.argv,
            "env": self.environment,
            "cwd": os.getcwd(),
            "problems": [],
            "finished": False,
        }
        for p in env_problems(tool, self.environment):
            self._record["problems"].append(p)
        self._write()

    # --- the record -----------------------------------------------------------------------

    def record(self, **fields):
        self._record.update(fields)
        self._write()

    def problem(self, text):
        self._record["problems"].append(text)
        self._write()

    @property
    def problems(self):
        return list(self._record["problems"])

    def _write(self):
        path = os.path.join(self._calls, f"{os.getpid()}.json")
        fd, tmp = tempfile.mkstemp(dir=self._calls, prefix=".tmp-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self._record, f, ensure_ascii=False, indent=1)
        os.replace(tmp, path)

    # --- input and output -----------------------------------------------------------------

    def read_stdin(self):
        if self._stdin is None:
            data = sys.stdin.buffer.read()
            self._stdin = data.decode("utf-8", errors="surrogateescape")
            self.record(stdin=self._stdin)
        return self._stdin

    def emit(self, obj):
        self.out(json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n")

    def out(self, text):
        sys.stdout.buffer.write(text.encode("utf-8", errors="surrogateescape"))
        sys.stdout.buffer.flush()

    def err(self, text):
        sys.stderr.buffer.write(text.encode("utf-8", errors="surrogateescape"))
        sys.stderr.buffer.flush()

    def finish(self, code=0):
        self.record(finished=True, exitCode=code, endNs=time.time_ns())
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)

    def die(self, text, code=REFUSED):
        self.problem(text)
        self.err(f"fake {self.tool}: {text}\n")
        self.finish(code)
