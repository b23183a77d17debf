# One poll cycle of the native update adapter: the status document through the main-thread
# seam, its decoding and the revision compare.
tamberlow_benchmark(update_native_bench SOURCES update_native_bench.cpp
  DEPS tamberlow_update_native tamberlow_testing PkgConfig::GTK3)

# Verifying and unpacking a 64 MiB release, against `tar -xf` of the same archive.
tamberlow_benchmark(update_release_bench SOURCES update_release_bench.cpp
  DEPS tamberlow_update_native tamberlow_update_release_kit tamberlow_testing)
