# The window and its first screen from exec: a bare GTK + WebKitGTK window with a static page
# alternated with the application's first and later starts, the screen polled for their text.
# Run by hand under a virtual display (see the source), never by CTest.
if(TARGET tamberlow_operations AND GTK3_FOUND AND WEBKIT_FOUND)
  pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(startup_window_bench startup_window_bench.cpp)
  target_include_directories(startup_window_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(startup_window_bench PRIVATE tamberlow_operations PkgConfig::GTK3
    PkgConfig::WEBKIT PkgConfig::BENCH_X11)
  target_compile_options(startup_window_bench PRIVATE ${TAMBERLOW_WARNINGS})
endif()
