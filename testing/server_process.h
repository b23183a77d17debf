// A child process for tests, with its standard input, output and error on pipes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tamberlow::testing {

// One child process with its standard input, output and error on pipes.
class ServerProcess {
 public:
  // Starts `executable` with `args` (and `env`, or the test program's environment when empty).
  // Throws std::runtime_error when it cannot be started.
  ServerProcess(const std::string& executable, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes the text and a line feed to the child's standard input.
  void send(const std::string& line);
  // Writes raw bytes.
  void sendRaw(const std::string& bytes);
  // The next line of the child's standard output without its line feed; nullopt at its end
  // or when nothing arrives within `timeoutMs`.
  std::optional<std::string> readLine(int timeoutMs = 30000);
  void closeInput();
  // Waits for the child to end; its exit status (128 + signal when killed by one).
  int wait();
  // Everything the child wrote to standard error so far (complete after wait()).
  std::string errorOutput();
  pid_t pid() const { return pid_; }

 private:
  void pumpError(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
  std::optional<int> status_;
};

}  // namespace tamberlow::testing
