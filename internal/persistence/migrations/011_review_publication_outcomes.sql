-- A publication GitHub did not create can end as "failed", which frees its drafts. The commit
-- and body GitHub was sent are kept with each new publication, so that one whose outcome is
-- unknown can be looked for among the pull request's reviews; both stay null for publications
-- recorded before, whose stored content is copied unchanged.
CREATE TABLE review_publications_outcomes (
  token TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES review_sessions (id) ON DELETE CASCADE,
  repo_key TEXT NOT NULL,
  pr_number INTEGER NOT NULL,
  head_sha TEXT NOT NULL,
  event TEXT NOT NULL,
  draft_ids_json BLOB NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('publishing', 'published', 'applied', 'failed')),
  github_id TEXT NOT NULL DEFAULT '',
  github_url TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  commit_sha TEXT,
  review_body TEXT
);

INSERT INTO review_publications_outcomes (token, digest, session_id, repo_key, pr_number,
  head_sha, event, draft_ids_json, state, github_id, github_url, created_at, updated_at)
SELECT token, digest, session_id, repo_key, pr_number, head_sha, event, draft_ids_json, state,
  github_id, github_url, created_at, updated_at FROM review_publications;

DROP TABLE review_publications;
ALTER TABLE review_publications_outcomes RENAME TO review_publications;

CREATE INDEX review_publications_session ON review_publications (session_id, updated_at DESC);
