# Reading a 32 MiB Claude Code stream: the whole output after the run, and the live progress
# texts line by line.
tamberlow_benchmark(agent_claude_bench SOURCES agent_claude_bench.cpp
  DEPS tamberlow_agent_claude benchmark::benchmark_main)
