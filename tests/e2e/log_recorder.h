#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "util/logging.h"

namespace e2e {

// Keeps the log lines of the process (INFO included), which run on the
// driver's and the tunnel's threads, so that a test can wait for one.
class LogRecorder {
 public:
  // Installs a sink that reports to this recorder; the destructor removes it.
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void Add(util::LogLevel level, const std::string& text);
  // True once a line of the level with exactly this text was logged.
  bool WaitFor(util::LogLevel level, const std::string& text,
               std::chrono::milliseconds cap = std::chrono::seconds(10));
  bool Has(util::LogLevel level, const std::string& text);
  // Lines of the level beginning with prefix.
  std::vector<std::string> Lines(util::LogLevel level, const std::string& prefix);

 private:
  bool HasLocked(util::LogLevel level, const std::string& text) const;

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<util::LogLevel, std::string>> lines_;
};

}  // namespace e2e
