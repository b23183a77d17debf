"""An analysis document (schema version 2) that cites only lines a context tool returned.

Interface (stable; later changes only add to it):

    from analysis_document import build_document
    doc = build_document(revisions, changes, evidence_file)
        revisions: the "revisions" object of a list_changes result ({"base", "head", ...});
        changes: the listed change records (each with "path");
        evidence_file: (path, revision, last line returned by read_file) or None.
    Every statement cites lines 1 to min(last line, 3) of that file, so the document passes the
    schema and, against the same revisions, the evidence check (without evidence_file it passes
    the schema only).
"""


def build_document(revisions, changes, evidence_file):
    """An analysis document whose every statement cites lines the tools returned."""
    if evidence_file is None:
        evidence = []
        files = []
    else:
        path, revision, end = evidence_file
        evidence = [{"id": "ev-1", "path": path, "revision": revision, "startLine": 1,
                     "endLine": min(end, 3), "symbol": ""}]
        files = [{"path": path, "description": "The changed file the review starts from."}]
    changed = ", ".join(c["path"] for c in changes) or "nothing"
    return {
        "schemaVersion": 2,
        "baseSha": revisions.get("base", ""),
        "headSha": revisions.get("head", ""),
        "summary": f"The change touches {len(changes)} files: {changed}.",
        "summaryEvidence": evidence,
        "affectedAreas": [{"name": "Changed files", "description": "Everything the change edits.",
                           "evidence": evidence}],
        "chapters": [{
            "id": "chapter-main", "order": 1, "title": "The changed files",
            "description": "Walk through the edited lines.",
            "purpose": "Verify that the edited lines do what the pull request says.",
            "evidence": evidence, "files": files, "symbols": [],
            "behavioralChanges": [{"id": "behavior-1", "summary": "The edited lines change.",
                                   "before": "The base revision's lines.",
                                   "after": "The head revision's lines.",
                                   "evidence": evidence}],
            "risks": [],
            "facts": [{"id": "fact-1", "text": "The head revision holds the cited lines.",
                       "evidence": evidence}],
            "inferences": [], "unknowns": [], "relatedTests": [], "suggestedQuestions": [],
        }],
        "behavioralChanges": [], "risks": [], "facts": [], "inferences": [], "unknowns": [],
        "judgments": [],
    }
