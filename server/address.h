// Socket address text and comparison for the server's options and log lines.
#ifndef SERVER_ADDRESS_H_
#define SERVER_ADDRESS_H_

#include <sys/socket.h>

#include <string>

namespace server {

// "192.0.2.1" or "2001:db8::1" (port 0).
bool ParseIp(const std::string& text, sockaddr_storage* out);

// "192.0.2.1:80" or "[2001:db8::1]:80".
bool ParseEndpoint(const std::string& text, sockaddr_storage* out);

std::string FormatEndpoint(const sockaddr* address);

// Same family, address and port; IPv6 flow information and scope are ignored.
bool SameEndpoint(const sockaddr* a, const sockaddr* b);

}  // namespace server

#endif  // SERVER_ADDRESS_H_
