#ifndef UTIL_LOGGING_H_
#define UTIL_LOGGING_H_

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace util {

enum class LogLevel : int32_t {
  INFO = 0,
  USER = 1,
  WARNING = 2,
  ERROR = 3,
  FATAL = 4,
};

// Exit status of failed checks and of FATAL statements that name no other.
constexpr int32_t kFatalExitCode = 37;

// Receives finished messages instead of standard error; while one is installed
// nothing is printed and FATAL messages do not end the process.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(LogLevel level, const std::string& source_file, int32_t line,
                     const std::string& text, int32_t exit_code) = 0;
};

// Installs the process's sink, destroying any previous one; nullptr removes it.
// The logger reads the sink without a lock, so install it before other threads log.
void SetLogSink(std::unique_ptr<LogSink> sink);

// One log statement: streamed into, emitted when the statement ends.
class LogMessage {
 public:
  LogMessage(LogLevel level, const char* file, int32_t line, int32_t exit_code = kFatalExitCode);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Emits the message. Without a sink, a FATAL message ends the process here
  // through the normal exit, so static destructors and exit handlers run.
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  LogLevel level_;
  const char* file_;
  int32_t line_;
  int32_t exit_code_;
  std::ostringstream stream_;
};

const char* LogLevelName(LogLevel level);

// Replaces the whole content of `out` with the printf-style result.
void FormatString(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Wide to narrow (multibyte, current locale). Unconvertible input ends the process.
std::string UstringToVstring(const wchar_t* text);
std::string UstringToVstring(const std::wstring& text);

// ASCII letters only; every other byte, embedded zeros included, is kept.
std::string ToLower(const std::string& text);

}  // namespace util

// LOG(level) or LOG(level, exit_code), e.g. LOG(FATAL, 0) << "...";
#define LOG(level, ...) \
  ::util::LogMessage(::util::LogLevel::level, __FILE__, __LINE__, ##__VA_ARGS__).stream()

// The switch keeps an unbraced `if (a) CHECK(b); else ...` binding as written.
#define CHECK(condition)                                                         \
  switch (0)                                                                     \
  case 0:                                                                        \
  default:                                                                       \
    if (__builtin_expect(static_cast<bool>(condition), 1)) {                     \
    } else                                                                       \
      ::util::LogMessage(::util::LogLevel::FATAL, __FILE__, __LINE__).stream()   \
          << "CHECK failed: " #condition ": "

// Each operand is evaluated once; the text reads "(a) == (b)".
#define CHECK_EQ(a, b) CHECK((a) == (b))

#endif  // UTIL_LOGGING_H_
