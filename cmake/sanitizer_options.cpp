// The sanitizers' default options, linked into every executable of a sanitizer build and into
// no other. Each process writes its reports to a file of its own (<name>.<pid>) in the build's
// log folder instead of its standard error: a child's standard error is read by whoever started
// it (the runner, an agent CLI, the context server's client) and a report there would be lost,
// and the runner starts tools with a minimal environment, so options given only through
// ASAN_OPTIONS or TSAN_OPTIONS would not reach a fake tool or the context server behind an agent.
// The environment's options are read after these and still win.
#include <dlfcn.h>
#include <sys/stat.h>

#ifndef TAMBERLOW_SANITIZER_LOG_DIR
#error "TAMBERLOW_SANITIZER_LOG_DIR names the folder the sanitizers write their reports into"
#endif

// The runtime calls the functions below before it is ready for instrumented code.
#define TAMBERLOW_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace {

// The runtime cannot open a log file in a missing folder and would end the process instead.
TAMBERLOW_UNINSTRUMENTED const char* withLogFolder(const char* options) {
  ::mkdir(TAMBERLOW_SANITIZER_LOG_DIR, 0755);
  return options;
}

}  // namespace

extern "C" {

// The runtime looks these up by name while the process starts.
#if defined(__SANITIZE_ADDRESS__)
TAMBERLOW_UNINSTRUMENTED const char* __asan_default_options() {
  return withLogFolder("log_path=" TAMBERLOW_SANITIZER_LOG_DIR
                       "/asan:check_initialization_order=1:strict_init_order=1");
}

// UndefinedBehaviorSanitizer runs beside AddressSanitizer: any finding ends the process, so it
// fails the test that caused it.
TAMBERLOW_UNINSTRUMENTED const char* __ubsan_default_options() {
  return withLogFolder("log_path=" TAMBERLOW_SANITIZER_LOG_DIR
                       "/ubsan:halt_on_error=1:print_stacktrace=1");
}
#endif

#if defined(__SANITIZE_THREAD__)
TAMBERLOW_UNINSTRUMENTED const char* __tsan_default_options() {
  return withLogFolder("log_path=" TAMBERLOW_SANITIZER_LOG_DIR
                       "/tsan:second_deadlock_stack=1:history_size=4");
}
#endif

}  // extern "C"

#if defined(__SANITIZE_ADDRESS__)
namespace {

// GCC's UndefinedBehaviorSanitizer is a library of its own beside AddressSanitizer's, and both
// export the function that sets the report file: the first loaded, AddressSanitizer's, answers
// every call by that name, so UndefinedBehaviorSanitizer's log_path never reaches its own copy
// and its reports would go to standard error. Its own copy is set here, through its library.
__attribute__((constructor(101))) void logUndefinedBehaviourToTheFolder() {
  void* library = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(::dlsym(library, "__sanitizer_set_report_path"))) {
    set(TAMBERLOW_SANITIZER_LOG_DIR "/ubsan");
  }
  ::dlclose(library);
}

}  // namespace
#endif
