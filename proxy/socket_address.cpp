/*
 * Converts raw socket addresses to and from util::Address, sizing a raw address by its family
 * field alone.
 */
#include "proxy/socket_address.h"

#include <cstdint>
#include <cstring>

#include "util/address.h"

namespace proxy {

size_t SocketAddressSize(const void* socket_address) {
  uint16_t family;
  // memcpy reads the family without an unaligned or mistyped access.
  std::memcpy(&family, socket_address, sizeof(family));
  return family == AF_INET ? util::Address::kIPv4Size : util::Address::kIPv6Size;
}

std::shared_ptr<util::Address> CopySocketAddress(const void* socket_address) {
  return std::make_shared<util::Address>(
      util::Address::FromSocketAddress(socket_address, SocketAddressSize(socket_address)));
}

sockaddr_storage ToSockaddr(const util::Address& address) {
  // Zero-filled so bytes past the copied address stay zero.
  sockaddr_storage storage{};
  address.CopyTo(&storage, sizeof(storage));
  return storage;
}

}  // namespace proxy
