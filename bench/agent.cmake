# Accounting a large agent session into coverage.
tamberlow_benchmark(agent_bench SOURCES agent_bench.cpp
  DEPS tamberlow_agent benchmark::benchmark_main)
