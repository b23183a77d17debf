# The inbox refresh through App over 20 organizations and 30 repositories against a fake gh,
# against the ideal for four gh processes at once.
tamberlow_benchmark(app_inbox_bench SOURCES app_inbox_bench.cpp
  DEPS tamberlow_app tamberlow_fake_gh tamberlow_testing)
# Opening a pull request into its session over 1,000 stored pull requests and over none.
tamberlow_benchmark(app_open_bench SOURCES app_open_bench.cpp
  DEPS tamberlow_app tamberlow_persistence tamberlow_fake_tools tamberlow_testing)
# Operation events of a running analysis (history, log row, sink) while a thread reads the
# snapshot the page polls.
tamberlow_benchmark(app_operations_bench SOURCES app_operations_bench.cpp
  DEPS tamberlow_app tamberlow_testing)
# The clean-up job purging 1,000 expired archived reviews (200 KB analyses, 20 comments each)
# while another thread reads the archive retention: the job's time and the longest read.
tamberlow_benchmark(app_archive_bench SOURCES app_archive_bench.cpp
  DEPS tamberlow_app tamberlow_testing)
# "Analyze pull request" to the brief through the bound operations over the UI world, with the
# fake codex replaying its review at once: the time per analysis against the fake's own.
tamberlow_benchmark(app_analysis_bench SOURCES app_analysis_bench.cpp
  DEPS tamberlow_ui_world tamberlow_operations)
