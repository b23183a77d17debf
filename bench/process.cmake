# Spawn latency and output throughput of the tool runner.
tamberlow_benchmark(process_bench SOURCES process_bench.cpp DEPS tamberlow_process)
