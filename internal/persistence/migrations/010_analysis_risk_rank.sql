-- The inbox shows the highest risk level of each session's analysis. Working it out reads the
-- whole analysis document, so it is worked out once, when the analysis is written, and kept
-- here: -2 when the document is not valid JSON, else the highest rank (low 1, medium 2, high 3,
-- critical 4, anything else 0) among its risks, its judgments of kind "risk" and its chapters'
-- risks, looking only into elements that are objects; 0 without any.
ALTER TABLE analyses ADD COLUMN risk_rank INTEGER NOT NULL DEFAULT 0;

UPDATE analyses SET risk_rank = CASE WHEN json_valid(analyses.analysis_json) = 0 THEN -2 ELSE (
  SELECT MAX(rank) FROM (
    SELECT 0 AS rank
    UNION ALL
    SELECT CASE json_extract(r.value, '$.level')
        WHEN 'low' THEN 1 WHEN 'medium' THEN 2 WHEN 'high' THEN 3 WHEN 'critical' THEN 4
        ELSE 0 END
      FROM json_each(CASE WHEN json_type(analyses.analysis_json, '$.risks') = 'array'
        THEN json_extract(analyses.analysis_json, '$.risks') ELSE '[]' END) AS r
      WHERE r.type = 'object'
    UNION ALL
    SELECT CASE WHEN json_extract(j.value, '$.kind') = 'risk' THEN
        CASE json_extract(j.value, '$.level')
          WHEN 'low' THEN 1 WHEN 'medium' THEN 2 WHEN 'high' THEN 3 WHEN 'critical' THEN 4
          ELSE 0 END
        ELSE 0 END
      FROM json_each(CASE WHEN json_type(analyses.analysis_json, '$.judgments') = 'array'
        THEN json_extract(analyses.analysis_json, '$.judgments') ELSE '[]' END) AS j
      WHERE j.type = 'object'
    UNION ALL
    SELECT CASE json_extract(cr.value, '$.level')
        WHEN 'low' THEN 1 WHEN 'medium' THEN 2 WHEN 'high' THEN 3 WHEN 'critical' THEN 4
        ELSE 0 END
      FROM json_each(CASE WHEN json_type(analyses.analysis_json, '$.chapters') = 'array'
        THEN json_extract(analyses.analysis_json, '$.chapters') ELSE '[]' END) AS c,
        json_each(CASE WHEN c.type = 'object' THEN
          CASE WHEN json_type(c.value, '$.risks') = 'array'
            THEN json_extract(c.value, '$.risks') ELSE '[]' END
          ELSE '[]' END) AS cr
      WHERE cr.type = 'object'
  )
) END;

-- The inbox reads the rank through this index alone, never the row that holds the document.
CREATE INDEX analyses_risk_rank ON analyses (session_id, risk_rank);

-- The inbox counts the chapters of each latest session by status from this index alone.
CREATE INDEX chapter_progress_status ON chapter_progress (session_id, status);
