# Repository cache: a 20,000-file listing, a 32 MiB patch, per-file patches against one diff.
tamberlow_benchmark(git_bench SOURCES git_bench.cpp DEPS tamberlow_git tamberlow_git_fixtures)
