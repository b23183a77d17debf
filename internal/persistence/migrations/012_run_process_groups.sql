-- The process group that an active run's agent leads and the leader's start time (clock ticks
-- since boot), so that the next start can end what a process that died left running. Both are
-- null until the agent has started.
ALTER TABLE analysis_runs ADD COLUMN process_group INTEGER;
ALTER TABLE analysis_runs ADD COLUMN process_start_ticks INTEGER;
