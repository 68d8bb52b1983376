// tarnvale-driver NAME [--service] [--idle-exit-ms N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/driver_log.h"

namespace {

// "CtrlPF" + NAME + ".sim" must fit an abstract socket address (107 bytes).
constexpr size_t MAX_NAME_LENGTH = 96;

int Usage() {
  std::fprintf(stderr, "usage: tarnvale-driver NAME [--service] [--idle-exit-ms N]\n");
  return 2;
}

bool ParseMilliseconds(const char* text, uint64_t* value) {
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  driver::DriverOptions options;
  bool named = false;
  // Options may come before or after the name: the service manager appends
  // --service after it.
  for (int at = 1; at < argc; ++at) {
    if (std::strcmp(argv[at], "--service") == 0) {
      options.service = true;
    } else if (std::strcmp(argv[at], "--idle-exit-ms") == 0) {
      if (++at == argc || !ParseMilliseconds(argv[at], &options.idleExitMs)) return Usage();
    } else if (std::strncmp(argv[at], "--", 2) == 0 || named) {
      return Usage();
    } else {
      options.name = argv[at];
      named = true;
    }
  }
  if (options.name.empty() || options.name.size() > MAX_NAME_LENGTH) return Usage();
  driver::SetLogName(options.name);
  driver::Driver driver(options);
  return driver.Run();
}
