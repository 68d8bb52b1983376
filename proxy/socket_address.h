#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>

namespace util {
class Address;
}

namespace proxy {

// Bytes of a socket address in the system's layout: 16 for AF_INET, 28 otherwise.
size_t SocketAddressSize(const void* socket_address);

// A shared copy of a socket address read from the driver or the tunnel client.
std::shared_ptr<util::Address> CopySocketAddress(const void* socket_address);

// The address as the tunnel library takes it.
sockaddr_storage ToSockaddr(const util::Address& address);

}  // namespace proxy
