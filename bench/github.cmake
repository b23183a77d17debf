# Listing an inbox of 50 repository sources against a fake gh, against the ideal for four at once.
tamberlow_benchmark(github_bench SOURCES github_bench.cpp DEPS tamberlow_github tamberlow_fake_gh)
