# One poll cycle of the native update adapter: the status document through the main-thread
# seam, its decoding and the revision compare.
tamberlow_benchmark(update_native_bench SOURCES update_native_bench.cpp
  DEPS tamberlow_update_native tamberlow_testing PkgConfig::GTK3)
