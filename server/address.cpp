/*
 * Converts between socket addresses and their text forms and compares two of them. ParseEndpoint
 * splits the port off at the last colon, reuses ParseIp for the host and then writes the port into
 * the field of the family found; FormatEndpoint prints the same bracketed form, which endpoint.cpp
 * also uses as the key of its channel map.
 */
#include "server/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace server {

bool ParseIp(const std::string& text, sockaddr_storage* out) {
  // Zeroed so the port and every unused field read 0 when only the address is parsed.
  std::memset(out, 0, sizeof(*out));
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

namespace {

bool ParsePort(const std::string& text, uint16_t* port) {
  // Digits only and at most five of them, so strtol cannot overflow and signs or spaces are
  // rejected; "65536" passes here and fails below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseEndpoint(const std::string& text, sockaddr_storage* out) {
  // The last colon keeps IPv6 colons in the host: "[2001:db8::1]:80" splits into "[2001:db8::1]"
  // and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  uint16_t port = 0;
  if (!ParsePort(text.substr(colon + 1), &port)) return false;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!ParseIp(host, out)) return false;
  if (out->ss_family == AF_INET6) {
    // IPv6 needs brackets and IPv4 must not have them, so "::1:80" is rejected rather than read as
    // ::1 port 80.
    if (!bracketed) return false;
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(port);
  } else {
    if (bracketed) return false;
    reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(port);
  }
  return true;
}

std::string FormatEndpoint(const sockaddr* address) {
  // If inet_ntop fails, the text keeps "?".
  char ip[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof(ip));
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "(family " + std::to_string(address->sa_family) + ")";
}

bool SameEndpoint(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(a);
    const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(b);
    // Both sides are compared in network byte order, so no conversion is needed.
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(a);
    const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
  }
  return false;
}

}  // namespace server
