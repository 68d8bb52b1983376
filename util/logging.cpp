/*
 * Implements the logging back end. A LogMessage collects streamed text and, in its destructor,
 * either hands it to the installed sink or prints it to stderr and ends the process for FATAL.
 * Helpers format printf-style text into a string, convert wide strings to multibyte form, and
 * lowercase ASCII. The sink pointer is a single global read on every message, so SetLogSink
 * changes where all later messages go.
 */
#include "util/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace util {

namespace {

// Indexed by the LogLevel value, so its order must match the enum from 0 to 4.
constexpr const char* kLevelNames[] = {"INFO", "USER", "WARNING", "ERROR", "FATAL"};

// Constant-initialised, so it is usable from any static initialiser.
std::unique_ptr<LogSink> g_sink;

// "/work/main/util/logging.cpp" -> "util/logging": the module name a sink sees.
std::string SourceName(const char* file) {
  std::string name(file);
  const std::string root(TARNVALE_SOURCE_ROOT);
  // The root is removed only when it is a leading prefix.
  if (name.compare(0, root.size(), root) == 0) {
    name.erase(0, root.size());
  }
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot is treated as an extension only if it comes after the last slash. A dot in a directory
  // name leaves the path whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    name.erase(dot);
  }
  return name;
}

}  // namespace

void SetLogSink(std::unique_ptr<LogSink> sink) { g_sink = std::move(sink); }

LogMessage::LogMessage(LogLevel level, const char* file, int32_t line, int32_t exit_code)
    : level_(level), file_(file), line_(line), exit_code_(exit_code) {}

LogMessage::~LogMessage() {
  const std::string text = stream_.str();
  if (g_sink) {
    // Returning here skips both printing and std::exit, so with a sink installed FATAL messages do
    // not end the process.
    g_sink->Write(level_, SourceName(file_), line_, text, exit_code_);
    return;
  }
  // One insertion per line keeps lines from different threads whole.
  if (level_ == LogLevel::USER) {
    std::cerr << text + "\n" << std::flush;
  } else if (level_ >= LogLevel::WARNING && level_ <= LogLevel::FATAL) {
    std::cerr << std::string(LogLevelName(level_)) + ": " + text + "\n" << std::flush;
  }
  if (level_ == LogLevel::FATAL) {
    // std::exit runs exit handlers and static destructors before the process ends.
    std::exit(exit_code_);
  }
}

const char* LogLevelName(LogLevel level) {
  // The two bounds are checked separately, so the failure text names the bound that failed.
  CHECK(static_cast<int>(level) >= 0) << "LogLevelName: level out of range, there are only 5 levels.";
  CHECK(static_cast<int>(level) < 5) << "LogLevelName: level out of range, there are only 5 levels.";
  return kLevelNames[static_cast<int>(level)];
}

void FormatString(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // A va_list cannot be reused after vsnprintf consumes it, so the measuring call gets a copy.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length >= 0) {
    // Adds one byte for the terminating zero that vsnprintf writes.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    if (written >= 0) {
      va_end(args);
      out.assign(buffer.data());
      return;
    }
  }
  va_end(args);
  std::fprintf(stderr, "Fatal error formatting string: %d", -1);
  // Any formatting failure ends the process with kFatalExitCode. The message has no newline.
  std::exit(kFatalExitCode);
}

std::string UstringToVstring(const wchar_t* text) {
  if (text == nullptr) {
    return {};
  }
  // With a null destination, wcstombs returns the byte count needed without the terminator, or
  // (size_t)-1 if a character has no form in the current locale.
  const size_t length = std::wcstombs(nullptr, text, 0);
  if (length == static_cast<size_t>(-1)) {
    std::fprintf(stderr, "UstringToVstring: invalid input \"");
    std::fprintf(stderr, "%ls", text);
    std::fprintf(stderr, "\"\n");
    std::exit(kFatalExitCode);
  }
  std::vector<char> buffer(length + 1);
  std::wcstombs(buffer.data(), text, buffer.size());
  // Sets the terminator explicitly so the buffer is always zero-terminated.
  buffer[length] = '\0';
  return std::string(buffer.data(), length);
}

std::string UstringToVstring(const std::wstring& text) { return UstringToVstring(text.c_str()); }

std::string ToLower(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only bytes 'A' to 'Z' are shifted by the fixed ASCII distance, for example 'E' becomes 'e'.
    // Bytes of 0x80 and above are left as they are.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

}  // namespace util
