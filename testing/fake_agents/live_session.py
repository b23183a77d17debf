"""The reading both fakes do in live mode, and their replay mode.

Interface (stable; later changes only add to it):

    from live_session import read_change, replay

    revisions, changes, evidence_file = read_change(fake, opts, invoke)
        opts: the scenario's "live" object (the keys "diffs", "prContext", "readFile",
              "search", "explainOmissions" of either fake);
        invoke(name, arguments) -> the MCP tool result (dict with "content", "isError", ...):
              calls the context tool and prints the stream lines the fake's CLI prints for it.
        Reads the inventory page by page, the pull request's metadata and discussion, each
        changed file's diff as "diffs" says, one changed file at head (the evidence file:
        (path, "head", last line returned), or None), searches the head snapshot and explains
        the diffs left unread. Records "reads" in the call's record after every call. With
        "thinkSeconds" it then sleeps that long before it returns, as an agent composing its
        answer does.
    replay(fake)
        The replay mode: prints the scenario's "replay" sample (a file of samples/), lines and
        raw text on standard output, its "stderrSample" and "stderr" on standard error, then
        sleeps or hangs as it says and exits with its "exit" status.
"""

import time

from common import sample
from mcp_client import McpClient


def read_mode(opts, file_id):
    diffs = opts.get("diffs", "all")
    if isinstance(diffs, dict):
        return diffs.get(file_id, "none")
    return diffs


def read_change(fake, opts, invoke):
    reads = {"listed": [], "diffBytes": {}, "fullyRead": [], "calls": []}

    def call(name, arguments):
        result = invoke(name, arguments)
        is_error = bool(result.get("isError"))
        reads["calls"].append({"tool": name, "arguments": arguments, "isError": is_error})
        fake.record(reads=reads)
        return None if is_error else McpClient.result_json(result)

    # Inventory every changed file.
    changes = []
    revisions = {}
    cursor = None
    while True:
        page = call("list_changes", {} if cursor is None else {"cursor": cursor})
        if page is None:
            break
        revisions = page.get("revisions", {})
        for c in page.get("changes", []):
            changes.append(c)
            reads["listed"].append(c["id"])
        if not page.get("hasMore"):
            break
        cursor = page.get("nextCursor")

    if opts.get("prContext", True):
        call("read_pr_context", {"section": "metadata"})
        call("read_pr_context", {"section": "discussion"})

    unread = []
    for c in changes:
        mode = "none" if c.get("binary") else read_mode(opts, c["id"])
        if mode == "none":
            unread.append(c)
            continue
        cursor = None
        total = 0
        while True:
            args = {"fileId": c["id"]} if cursor is None else {"fileId": c["id"],
                                                               "cursor": cursor}
            page = call("read_diff", args)
            if page is None:
                break
            total += page.get("bytes", 0)
            if not page.get("hasMore"):
                reads["fullyRead"].append(c["id"])
                break
            if mode == "first":
                break
            cursor = page.get("nextCursor")
        reads["diffBytes"][c["id"]] = total

    evidence_file = None
    if opts.get("readFile", True):
        for c in changes:
            if c.get("binary") or c.get("status") == "deleted":
                continue
            got = call("read_file", {"path": c["path"], "revision": "head", "startLine": 1,
                                     "endLine": 40})
            if got is not None and got.get("content"):
                evidence_file = (c["path"], "head", got.get("endLine", 1))
                break

    if opts.get("search", True) and evidence_file is not None:
        call("search_snapshot", {"query": "line", "revision": "head"})

    if opts.get("explainOmissions", True) and unread:
        decisions = [{"fileId": c["id"], "category": "not_relevant",
                      "reason": f"{c['path']} has no textual diff worth reading."}
                     for c in unread]
        call("explain_diff_omissions", {"decisions": decisions})

    fake.record(reads=reads)
    if opts.get("thinkSeconds"):
        time.sleep(opts["thinkSeconds"])
    return revisions, changes, evidence_file


def replay(fake):
    opts = fake.scenario.get("replay") or {}
    if "sample" in opts:
        fake.out(sample(opts["sample"]))
    for line in opts.get("lines", []):
        fake.out(line + "\n")
    if "raw" in opts:
        fake.out(opts["raw"])
    if opts.get("stderrSample"):
        fake.err(sample(opts["stderrSample"]))
    if opts.get("stderr"):
        fake.err(opts["stderr"])
    if opts.get("hang"):
        fake.record(hanging=True)
        while True:
            time.sleep(3600)
    if opts.get("sleepSeconds"):
        time.sleep(opts["sleepSeconds"])
    fake.finish(opts.get("exit", 0))
