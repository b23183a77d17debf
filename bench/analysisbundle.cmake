# Building bundles of 100 and 1,000 changed files, against one whole git diff of the range.
tamberlow_benchmark(bundle_bench SOURCES bundle_bench.cpp
  DEPS tamberlow_analysisbundle tamberlow_git tamberlow_git_fixtures)
