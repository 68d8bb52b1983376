/*
 * Collects every log line through a sink installed for the recorder's lifetime. Writers on any
 * thread call Add, which appends under the mutex and wakes waiters. Tests then query the lines
 * with Has, Lines or WaitFor.
 */
#include "tests/e2e/log_recorder.h"

#include <memory>

namespace e2e {

namespace {

class RecordingSink : public util::LogSink {
 public:
  explicit RecordingSink(LogRecorder* recorder) : recorder_(recorder) {}
  void Write(util::LogLevel level, const std::string&, int32_t, const std::string& text,
             int32_t) override {
    recorder_->Add(level, text);
  }

 private:
  LogRecorder* recorder_;
};

}  // namespace

LogRecorder::LogRecorder() {
  // The sink keeps a raw pointer to this recorder, so the destructor removes the sink before the
  // recorder goes away.
  util::SetLogSink(std::make_unique<RecordingSink>(this));
}

LogRecorder::~LogRecorder() {
  util::SetLogSink(nullptr);
}

void LogRecorder::Add(util::LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.emplace_back(level, text);
  changed_.notify_all();
}

bool LogRecorder::HasLocked(util::LogLevel level, const std::string& text) const {
  for (const auto& line : lines_) {
    if (line.first == level && line.second == text) {
      return true;
    }
  }
  return false;
}

bool LogRecorder::WaitFor(util::LogLevel level, const std::string& text,
                          std::chrono::milliseconds cap) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate is checked first under the lock, so lines added before the call count. It is
  // checked again after each Add.
  return changed_.wait_for(guard, cap, [&] { return HasLocked(level, text); });
}

bool LogRecorder::Has(util::LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  return HasLocked(level, text);
}

std::vector<std::string> LogRecorder::Lines(util::LogLevel level, const std::string& prefix) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> found;
  for (const auto& line : lines_) {
    // compare(0, size, prefix) == 0 is a starts-with test. An empty prefix matches every line of
    // that level.
    if (line.first == level && line.second.compare(0, prefix.size(), prefix) == 0) {
      found.push_back(line.second);
    }
  }
  return found;
}

}  // namespace e2e
