# Decoding and validating a large analysis document.
tamberlow_benchmark(analysis_bench SOURCES analysis_bench.cpp
  DEPS tamberlow_analysis benchmark::benchmark_main)
