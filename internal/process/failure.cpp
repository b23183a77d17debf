#include "internal/process/failure.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tamberlow::process {

namespace {

std::string readableText(std::string_view text) {
  std::string valid = base::replaceInvalidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t at = 0; at < valid.size();) {
    base::Rune r = base::decodeRune(valid, at);
    bool control = r.value < 0x20 || (r.value >= 0x7F && r.value < 0xA0);
    if (control && r.value != '\n' && r.value != '\t') {
      base::appendRune(out, base::kRuneError);
    } else {
      out.append(valid, at, r.size);
    }
    at += r.size;
  }
  return out;
}

}  // namespace

std::string LastWords(std::string_view stderrText) {
  const std::string readable = readableText(base::trimSpace(stderrText));
  std::string_view kept = base::lastBytes(readable, kToolWordsBytes);
  if (kept.size() < readable.size() && readable[readable.size() - kept.size() - 1] != '\n') {
    // The cut fell inside a line: the words begin with the next whole line, if one is kept.
    if (size_t newline = kept.find('\n'); newline != std::string_view::npos) {
      std::string_view rest = base::trimSpace(kept.substr(newline + 1));
      if (!rest.empty()) kept = rest;
    }
  }
  return std::string(base::trimSpace(kept));
}

base::Error Failure(const Outcome& out) {
  if (!out.err) return base::Error("tool run failed");
  const base::Error& err = *out.err;
  if (err.sameAs(base::ErrCanceled) || err.sameAs(base::ErrDeadlineExceeded)) return err;
  std::string words = LastWords(out.result.Stderr);
  if (words.empty()) return err;
  std::string text = fmt::format("{}: {}", err.text(), words);
  return base::Error::withPayload(std::move(text), ToolWords{std::move(words)}, err);
}

}  // namespace tamberlow::process
