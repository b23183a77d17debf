# The store's sessions and runs: the archive list beside a SELECT and parse of the same rows, and
# completing a run with a large analysis.
tamberlow_benchmark(store_sessions_bench SOURCES store_sessions_bench.cpp
  DEPS tamberlow_persistence tamberlow_testing SQLite::SQLite3)

# The inbox (its one query beside a plain SELECT, and the refresh write) and the catalogue search.
tamberlow_benchmark(store_inbox_bench SOURCES store_inbox_bench.cpp
  DEPS tamberlow_persistence tamberlow_testing SQLite::SQLite3)
