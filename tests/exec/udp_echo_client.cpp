// A small UDP client, the kind of program tarnvale-exec runs unmodified:
// udp_echo_client ADDRESS PORT MESSAGE sends MESSAGE with sendto, waits up
// to ten seconds for one reply with recvfrom and prints
// "reply from ADDRESS:PORT: TEXT". Exits 1 on any failure, with the error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: udp_echo_client ADDRESS PORT MESSAGE\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval cap{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof(cap));
  if (sendto(fd, argv[3], std::strlen(argv[3]), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    std::printf("sendto: %s\n", std::strerror(errno));
    return 1;
  }
  char reply[2048];
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t got = recvfrom(fd, reply, sizeof(reply) - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) {
    std::printf("recvfrom: %s\n", std::strerror(errno));
    return 1;
  }
  reply[got] = '\0';
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
  std::printf("reply from %s:%u: %s\n", address, ntohs(from.sin_port), reply);
  close(fd);
  return 0;
}
