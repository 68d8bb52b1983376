// The server's log: one line per conversation on standard error.
#ifndef SERVER_LOG_H_
#define SERVER_LOG_H_

namespace server {

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace server

#endif  // SERVER_LOG_H_
