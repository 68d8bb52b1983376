#include "server/log.h"

#include <cstdarg>
#include <cstdio>

namespace server {

void LogLine(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // One write per line, so that a reader never sees half of one.
  fprintf(stderr, "tarnvale-server: %s\n", line);
}

}  // namespace server
