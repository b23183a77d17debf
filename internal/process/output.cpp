/*
 * Caps the bytes kept from a stream and splits only those into lines, so the callback sees no text
 * that the buffer dropped.
 */
#include "internal/process/output.h"

#include <algorithm>

namespace tamberlow::process {

std::string_view LimitedBuffer::write(std::string_view data) {
  int64_t room = limit_ - static_cast<int64_t>(data_.size());
  if (static_cast<int64_t>(data.size()) > room && !truncated_) {
    truncated_ = true;
    if (onLimit_) onLimit_();
  }
  // Also catches a negative limit, which the cast to size_t below would turn into a huge count.
  if (room < 1) return {};
  size_t keep = std::min(data.size(), static_cast<size_t>(room));
  size_t before = data_.size();
  data_.append(data.substr(0, keep));
  return std::string_view(data_).substr(before, keep);
}

void LineWriter::write(std::string_view data) {
  std::string_view stored = destination_.write(data);
  if (!callback_ || stored.empty()) return;
  // Text left from earlier writes holds no newline, so the search starts at the new bytes.
  size_t scanFrom = pending_.size();
  pending_.append(stored);
  size_t lineStart = 0;
  for (size_t nl = pending_.find('\n', scanFrom); nl != std::string::npos;
       nl = pending_.find('\n', lineStart)) {
    callback_(pending_.substr(lineStart, nl - lineStart));
    lineStart = nl + 1;
  }
  if (lineStart > 0) pending_.erase(0, lineStart);
}

}  // namespace tamberlow::process
