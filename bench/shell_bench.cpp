// The cost of refusing a call whose arguments nest far deeper than any record: the posted
// message read, then its arguments, as the shell reads each call before an operation sees it.
// Arrays and objects nested over some 8 MiB of text, in the arguments and around them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/base/json.h"
#include "internal/shell/bridge.h"

namespace {

using namespace tamberlow;

constexpr std::string_view kToken = "page-token";
constexpr size_t kDepth = 4 << 20;

std::string nestedArrays() { return std::string(kDepth, '[') + std::string(kDepth, ']'); }

std::string nestedObjects() {
  std::string s;
  for (size_t i = 0; i < kDepth / 8; ++i) s += "{\"a\":";
  return s + "1" + std::string(kDepth / 8, '}');
}

std::string callMessage(const std::string& args) {
  return base::json::dump(base::json::Value{
      {"token", kToken}, {"kind", "call"}, {"name", "SaveSelections"}, {"args", args}});
}

// Refused either as a message or as its arguments; anything else ends the benchmark.
void refuse(const std::string& message) {
  auto m = shell::parsePageMessage(message, kToken);
  if (m && base::json::parse(m->argsJson)) std::abort();
}

void BM_RefuseDeepArguments(benchmark::State& state) {
  // GCC 12's optimiser reports an overflowing or overlapping copy of 2^63 bytes in
  // basic_string::_M_replace when a one-character literal is put in front of a string: a false
  // positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string message =
      callMessage("[" + (state.range(0) == 0 ? nestedArrays() : nestedObjects()) + "]");
#pragma GCC diagnostic pop
  for (auto _ : state) refuse(message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  state.SetLabel(state.range(0) == 0 ? "arrays" : "objects");
}
BENCHMARK(BM_RefuseDeepArguments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RefuseDeepMessage(benchmark::State& state) {
  const std::string deep = state.range(0) == 0 ? nestedArrays() : nestedObjects();
  const std::string message =
      std::string(R"({"token":"page-token","kind":"call","name":"GetSession","extra":)") + deep +
      R"(,"args":"[\"s\"]"})";
  for (auto _ : state) refuse(message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  state.SetLabel(state.range(0) == 0 ? "arrays" : "objects");
}
BENCHMARK(BM_RefuseDeepMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
