// The console program: tarnvale preset_id location_id. The arguments are
// counted, not read: it always applies preset 2 at location 1 and pings
// location 1, then decides the machine's traffic until Enter is pressed.

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tarnvale/engine.h"
#include "util/logging.h"

namespace {

constexpr int32_t RULE_ID = 2;
constexpr int32_t LOCATION_ID = 1;

// Runs on the pinger's thread.
void PingCallback(uint64_t, const struct sockaddr*, int32_t rtt_ms, void*) {
  LOG(USER) << "Ping: " << rtt_ms;
}

// Started with a standard descriptor closed (standard input, typically, when
// run from a service or a detached shell), the first sockets would take its
// number; libuv aborts when it closes a descriptor below 3. /dev/null keeps
// the numbers taken.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

}  // namespace

int main(int argc, char**) {
  KeepStandardDescriptorsOpen();
  // A tunnel server or an application that resets a connection while the
  // tunnel writes to it must cost that connection, not the process.
  signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    LOG(FATAL, 0) << "Usage: tarnvale.exe preset_id location_id";
  }
  std::string error;
  int32_t code = 0;
  std::unique_ptr<tarnvale::Engine> engine = tarnvale::Engine::Create(code, error);
  if (code != 0) {
    LOG(FATAL, 0) << error;
  }
  if (engine->Setup(error) != 0) {
    LOG(FATAL, 0) << error;
  }
  if (engine->Select(RULE_ID, LOCATION_ID, error) != 0) {
    LOG(FATAL, 0) << error;
  }
  engine->Start(LOCATION_ID, PingCallback, nullptr);
  LOG(USER) << "Press enter key to stop...";
  std::getchar();
  LOG(USER) << "Stopping...";
  engine->Stop();
  engine.reset();
  return 0;
}
