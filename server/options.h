// The server's command line.
#ifndef SERVER_OPTIONS_H_
#define SERVER_OPTIONS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server {

// Deliberate misbehaviour for the fault tests of the client side.
enum Fault : uint32_t {
  FAULT_NO_ANSWER = 1u << 0,    // accept TCP and UDP hellos but never answer them
  FAULT_NO_PONG = 1u << 1,      // ignore pings
  FAULT_LATE_PONG = 1u << 2,    // answer pings after kLatePongMs
  FAULT_BIG_PONG = 1u << 3,     // answer pings with a datagram too large for a pong
  FAULT_BAD_PACKETS = 1u << 4,  // seal every downstream packet under a wrong key
};

struct Route {
  sockaddr_storage from;
  sockaddr_storage to;
};

struct DnsHost {
  std::string name;  // lower case, no trailing dot
  sockaddr_storage address;
};

struct Options {
  std::string credentials_file;
  std::vector<sockaddr_storage> listen;
  std::vector<Route> routes;
  std::vector<DnsHost> dns_hosts;
  bool has_dns_upstream = false;
  sockaddr_storage dns_upstream{};
  uint32_t faults = 0;
  uint64_t idle_ms = 60000;
  bool help = false;
};

const uint64_t kLatePongMs = 1500;

// Fills out from argv; on failure returns false with a one-line reason.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);

std::string HelpText();

// Lower case without a trailing dot, the form DnsHost names are kept in.
std::string CanonicalDnsName(const std::string& name);

}  // namespace server

#endif  // SERVER_OPTIONS_H_
