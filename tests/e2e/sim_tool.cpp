// tarnvale-sim: plays one piece of application traffic through a driver's
// simulation port and says what the system did with it. Used by the demo.
//
//   tarnvale-sim [--driver NAME] connect PROCESS_PATH IP:PORT
//   tarnvale-sim [--driver NAME] http PROCESS_PATH IP:PORT URL_PATH
//   tarnvale-sim [--driver NAME] dns PROCESS_PATH DNS_SERVER_IP NAME

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/sim_client.h"
#include "kuvo/common/dns.h"
#include "tests/e2e/loopback_socket.h"
#include "tests/e2e/test_bed.h"

namespace {

// Cap for each poll in Exchange and for each notification wait in Dns.
constexpr int NOTIFICATION_CAP_MS = 10000;

// Exit code 2 marks a usage error, apart from 1 for a failed run.
int Usage() {
  std::fprintf(stderr,
               "Usage: tarnvale-sim [--driver NAME] connect PROCESS_PATH IP:PORT\n"
               "       tarnvale-sim [--driver NAME] http PROCESS_PATH IP:PORT URL_PATH\n"
               "       tarnvale-sim [--driver NAME] dns PROCESS_PATH DNS_SERVER_IP NAME\n");
  return 2;
}

bool SplitEndpoint(const std::string& text, std::string* ip, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  *ip = text.substr(0, colon);
  *port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  return *port != 0;
}

// Takes the address bytes from offset 0 of rest for IPv4 and offset 4 for IPv6; the port is
// converted from network order.
std::string Text(const pfapi::SocketAddress& address) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (address.family == AF_INET) {
    inet_ntop(AF_INET, address.rest + 0, ip, sizeof(ip));
  } else {
    inet_ntop(AF_INET6, address.rest + 4, ip, sizeof(ip));
  }
  return std::string(ip) + ":" + std::to_string(ntohs(address.port));
}

// Sends the request over the redirected connection and returns the whole response.
std::string Exchange(int fd, const pfapi::SocketAddress& listener, const std::string& request) {
  sockaddr_in address;
  std::memcpy(&address, &listener, sizeof(address));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return std::string();
  }
  std::string response;
  char buffer[4096];
  // Keeps reading until the peer ends the stream, a read fails, or 10 s pass with no data.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, NOTIFICATION_CAP_MS) <= 0) {
      break;
    }
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    response.append(buffer, static_cast<size_t>(n));
  }
  return response;
}

int Connect(driver::SimClient& sim, const std::string& path, const std::string& endpoint,
            const std::string* url_path) {
  std::string ip;
  uint16_t port = 0;
  uint16_t local_port = 0;
  if (!SplitEndpoint(endpoint, &ip, &port)) {
    return Usage();
  }
  int fd = e2e::BindLoopback(SOCK_STREAM, &local_port);
  if (fd < 0) {
    std::perror("tarnvale-sim: socket");
    return 1;
  }
  driver::SimConnectRequest request;
  request.path = path;
  request.local = driver::SimAddress("127.0.0.1", local_port);
  request.remote = driver::SimAddress(ip, port);
  auto reply = sim.TcpConnect(request);
  std::string what = "TCP " + path + " -> " + endpoint + ": ";
  int status = 0;
  // A nonzero result or no answer gives exit 1. Passed and blocked connections are only reported
  // and exit 0.
  if (reply.result != 0 || reply.outcome == driver::SIM_UNANSWERED) {
    std::printf("%sno answer from the system (%d)\n", what.c_str(), reply.result);
    status = 1;
  } else if (reply.outcome == driver::SIM_PASSED) {
    std::printf("%snot intercepted\n", what.c_str());
  } else if (reply.outcome == driver::SIM_BLOCKED) {
    std::printf("%sblocked\n", what.c_str());
  } else if (std::memcmp(&reply.info.remote, &request.remote, sizeof(request.remote)) == 0) {
    std::printf("%sleft alone, goes straight to %s\n", what.c_str(), endpoint.c_str());
  } else {
    std::printf("%sredirected to the tunnel client at %s\n", what.c_str(),
                Text(reply.info.remote).c_str());
    if (url_path != nullptr) {
      std::string response = Exchange(
          fd, reply.info.remote, "GET " + *url_path + " HTTP/1.0\r\nHost: " + ip + "\r\n\r\n");
      std::printf("  response through the tunnel (%zu bytes):\n%s\n", response.size(),
                  response.c_str());
      // In http mode the run succeeds only if some response bytes came back.
      status = response.empty() ? 1 : 0;
    }
  }
  close(fd);
  return status;
}

// Callback for kuvo_dns_answer_walk; it uses only the record name and the address.
void PrintAddress(void*, const char*, const char* record_name, uint16_t, uint16_t, uint32_t,
                  const struct sockaddr* address) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, ip, sizeof(ip));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, ip,
              sizeof(ip));
  }
  std::printf("  %s has address %s\n", record_name, ip);
}

int Dns(driver::SimClient& sim, const std::string& path, const std::string& server,
        const std::string& name) {
  // Derives the local port from the process id, in the range 40000–59999, so concurrent runs
  // likely differ.
  uint16_t local_port = static_cast<uint16_t>(40000 + getpid() % 20000);
  auto opened = sim.UdpOpen(0, path, driver::SimAddress("127.0.0.1", local_port));
  if (opened.result != 0) {
    std::printf("UDP %s: the socket was refused (%d)\n", path.c_str(), opened.result);
    return 1;
  }
  const std::string query = e2e::DnsQuery(static_cast<uint16_t>(getpid()), name, 1);
  sim.UdpData(opened.endpointId, driver::SIM_OUTBOUND, driver::SimAddress(server, 53), query);
  std::string what = "DNS " + path + " asks " + server + " for " + name + ": ";
  driver::SimNotification notification;
  int status = 1;
  // Skips notifications of other types or endpoints. The first delivery on this endpoint decides
  // the result: outbound means the query passed unchanged, inbound means an injected answer.
  while (sim.NextNotification(&notification, NOTIFICATION_CAP_MS)) {
    if (notification.type != driver::SIM_UDP_DELIVERED ||
        notification.endpointId != opened.endpointId) {
      continue;
    }
    if (notification.direction == driver::SIM_OUTBOUND) {
      std::printf("%sthe query went out unchanged\n", what.c_str());
    } else {
      std::printf("%sanswered through the tunnel\n", what.c_str());
      kuvo_dns_walk_step_t failed;
      // The failed step is not examined; whatever addresses the walk reaches are printed.
      kuvo_dns_answer_walk(reinterpret_cast<const uint8_t*>(notification.data.data()),
                           notification.data.size(), PrintAddress, nullptr, &failed);
    }
    status = 0;
    break;
  }
  if (status != 0) {
    std::printf("%sno answer\n", what.c_str());
  }
  sim.UdpClose(opened.endpointId);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string driver_name = "tarnvale";
  // --driver is recognised only as the first two arguments.
  if (args.size() >= 2 && args[0] == "--driver") {
    driver_name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    return Usage();
  }
  const std::string command = args[0];
  // connect takes 3 arguments, http and dns take 4; any other command maps to 0 and prints usage.
  const size_t wanted = command == "connect" ? 3 : (command == "http" || command == "dns") ? 4 : 0;
  if (wanted == 0 || args.size() != wanted) {
    return Usage();
  }
  int error = 0;
  auto sim = driver::SimClient::Connect(driver_name, &error);
  if (!sim) {
    std::fprintf(stderr, "tarnvale-sim: no driver %s to talk to (%s)\n", driver_name.c_str(),
                 std::strerror(-error));
    return 1;
  }
  std::fflush(stdout);
  int status = 0;
  if (command == "dns") {
    status = Dns(*sim, args[1], args[2], args[3]);
  } else {
    status = Connect(*sim, args[1], args[2], command == "http" ? &args[3] : nullptr);
  }
  std::fflush(stdout);
  return status;
}
