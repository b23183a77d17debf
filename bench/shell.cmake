# A page message whose call arguments nest as deep as the largest message allows, read and
# refused the way the window shell reads every call.
tamberlow_benchmark(shell_bench SOURCES shell_bench.cpp DEPS tamberlow_shell_core)
