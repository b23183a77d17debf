# Opening a pull request into its session over 1,000 stored pull requests and over none.
tamberlow_benchmark(app_open_bench SOURCES app_open_bench.cpp
  DEPS tamberlow_app tamberlow_persistence tamberlow_fake_tools tamberlow_testing)
