# Reading a 32 MiB Codex output stream: the whole reading after the run, and the live progress.
tamberlow_benchmark(agent_codex_bench SOURCES agent_codex_bench.cpp DEPS tamberlow_agent_codex)
