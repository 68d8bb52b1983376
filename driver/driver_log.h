// The driver's log: one line per event worth telling (a client connection, a
// refused client, a protocol error), on standard error, prefixed with the
// driver's name so that several drivers' lines can be told apart.
#pragma once

#include <string>

namespace driver {

void SetLogName(const std::string& name);

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace driver
