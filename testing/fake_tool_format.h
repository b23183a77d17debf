// The files shared by the fake tool program and the FakeTool class that drives it: the scenario
// the test writes and the call records the program leaves. Byte strings are JSON strings when
// they are valid UTF-8 and {"hex": "..."} objects otherwise, so nothing is lost either way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace tamberlow::testing::fakeformat {

inline nlohmann::json encodeBytes(std::string_view bytes) {
  if (base::validUTF8(bytes)) return std::string(bytes);
  return nlohmann::json{{"hex", base::hexEncode(bytes)}};
}

inline std::string decodeBytes(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || !value.contains("hex")) return "";
  std::string hex = value["hex"].get<std::string>();
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Scenario keys.
inline constexpr const char* kName = "name";
inline constexpr const char* kLogDir = "logDir";
inline constexpr const char* kStateDir = "stateDir";
inline constexpr const char* kCapture = "captureGlobs";
inline constexpr const char* kCalls = "calls";
inline constexpr const char* kArgs = "args";
inline constexpr const char* kExact = "exact";
inline constexpr const char* kGlob = "glob";
inline constexpr const char* kAnswers = "answers";
inline constexpr const char* kExitCode = "exitCode";
inline constexpr const char* kSignal = "signal";
inline constexpr const char* kReadStdin = "readStdin";
inline constexpr const char* kSteps = "steps";
// Step kinds; each step is an object with exactly one of these keys.
inline constexpr const char* kOut = "out";
inline constexpr const char* kErr = "err";
inline constexpr const char* kOutFile = "outFile";
inline constexpr const char* kSleepMs = "sleepMs";
inline constexpr const char* kWaitFor = "waitFor";
inline constexpr const char* kWaitLimitMs = "limitMs";
inline constexpr const char* kTouch = "touch";

// Record keys: "<seq>.start.json", "<seq>.stdin", "<seq>.end.json" in the log folder.
inline constexpr const char* kSeq = "seq";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kEnv = "env";
inline constexpr const char* kStartNs = "startNs";
inline constexpr const char* kEndNs = "endNs";
inline constexpr const char* kEntry = "entry";
inline constexpr const char* kAnswer = "answer";
inline constexpr const char* kUnexpected = "unexpected";
inline constexpr const char* kCaptured = "captured";
inline constexpr const char* kNote = "note";

// Exit status of the program when its own machinery fails (bad scenario, a wait that ran out).
inline constexpr int kFakeFailureExit = 97;

}  // namespace tamberlow::testing::fakeformat
