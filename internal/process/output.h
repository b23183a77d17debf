// The two writers a child's output stream is copied into: a buffer that keeps at most a fixed
// number of bytes and signals once when more arrives, and a writer on top of it that hands
// complete lines of the stored bytes to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/process/runner.h"

namespace tamberlow::process {

class LimitedBuffer {
 public:
  LimitedBuffer(int64_t limit, std::function<void()> onLimit)
      : limit_(limit), onLimit_(std::move(onLimit)) {}

  // Stores what fits under the limit and returns the bytes stored. Never fails; the first
  // write that does not fit marks the buffer truncated and calls onLimit (once).
  std::string_view write(std::string_view data);

  bool truncated() const { return truncated_; }
  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  int64_t limit_;
  std::function<void()> onLimit_;
  std::string data_;
  bool truncated_ = false;
};

class LineWriter {
 public:
  LineWriter(LimitedBuffer& destination, LineCallback callback)
      : destination_(destination), callback_(std::move(callback)) {}

  // Passes the data to the buffer, then delivers every line the stored bytes complete. The text
  // after the last newline is kept pending and never delivered unless a newline follows.
  void write(std::string_view data);

 private:
  LimitedBuffer& destination_;
  LineCallback callback_;
  std::string pending_;
};

}  // namespace tamberlow::process
