# The inbox refresh through App over 20 organizations and 30 repositories against a fake gh,
# against the ideal for four gh processes at once.
tamberlow_benchmark(app_inbox_bench SOURCES app_inbox_bench.cpp
  DEPS tamberlow_app tamberlow_fake_gh tamberlow_testing)
