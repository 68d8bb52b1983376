#include "driver/driver_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace driver {
namespace {

std::string& LogName() {
  static std::string name;
  return name;
}

}  // namespace

void SetLogName(const std::string& name) { LogName() = name; }

void LogLine(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  // One write per line keeps lines whole when other processes share stderr.
  const std::string line = "tarnvale-driver " + LogName() + ": " + text + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace driver
