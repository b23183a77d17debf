# Per-call latency of the context tools: read_diff on a 1 MiB patch, search_snapshot over a
# pinned tree of 10,000 files.
tamberlow_benchmark(analysiscontext_bench SOURCES analysiscontext_bench.cpp
  DEPS tamberlow_analysiscontext tamberlow_analysisbundle tamberlow_git_fixtures tamberlow_testing)
