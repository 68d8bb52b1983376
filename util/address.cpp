/*
 * Stores an IPv4 or IPv6 socket address as raw bytes in a 128-byte record and reads fields back at
 * fixed offsets. Create and Init parse address text into the record. FromSocketAddress copies an
 * existing socket address in. The accessors and CopyTo read the record using the family stored in
 * its first bytes. Every accessor treats any family other than AF_INET as IPv6, so results depend
 * on which family Init or FromSocketAddress last wrote.
 */
#include "util/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "util/logging.h"

namespace util {

namespace {

// These offsets follow the standard sockaddr layouts. The port is at byte 2 in both. The IPv4
// address is at byte 4. The IPv6 address is at byte 8, after the 4-byte flow info.
constexpr size_t kPortOffset = 2;
constexpr size_t kIPv4AddressOffset = 4;
constexpr size_t kIPv6AddressOffset = 8;
// This is larger than the longest IPv6 text form, so inet_ntop always has room.
constexpr size_t kTextSize = 128;

}  // namespace

std::unique_ptr<Address> Address::Create(int32_t family, const std::string& text, uint16_t port,
                                         AddressError& error, std::string& error_text) {
  // Init does all the work. On failure the object is discarded and the caller gets only error and
  // error_text.
  auto address = std::make_unique<Address>();
  error = address->Init(family, text, port, error_text);
  if (error != AddressError::NONE) {
    return nullptr;
  }
  return address;
}

Address Address::FromSocketAddress(const void* socket_address, size_t size) {
  Address address;
  // At most 28 bytes are copied, so a larger size is truncated. Any bytes not copied keep the
  // zeros set by the constructor.
  std::memcpy(address.record_, socket_address, std::min(size, kIPv6Size));
  return address;
}

Address::Address() : record_{} {}

Address::AddressError Address::Init(int32_t family, const std::string& text, uint16_t port,
                                    std::string& error_text) {
  LOG(INFO) << "Creating Address " << text << ":" << port;
  void* destination = nullptr;
  // Copying a zeroed sockaddr of the chosen family first resets that many leading bytes. Bytes
  // from an earlier, larger address cannot linger inside the new record.
  if (family == AF_INET6) {
    sockaddr_in6 socket_address{};
    socket_address.sin6_family = AF_INET6;
    std::memcpy(record_, &socket_address, kIPv6Size);
    destination = record_ + kIPv6AddressOffset;
  } else if (family == AF_INET) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    std::memcpy(record_, &socket_address, kIPv4Size);
    destination = record_ + kIPv4AddressOffset;
  } else {
    // The record is left untouched on this path.
    FormatString(error_text, "Invalid address family '%d'", family);
    return AddressError::INVALID_FAMILY;
  }
  const uint16_t network_port = htons(port);
  // The port is stored in network order, which is why Port() returns the network-order value.
  std::memcpy(record_ + kPortOffset, &network_port, sizeof(network_port));
  // inet_pton returns 1 only when the text is valid for this family. By this point the family and
  // port are already written.
  if (inet_pton(family, text.c_str(), destination) != 1) {
    FormatString(error_text, "Invalid IP format '%s':'%d'", text.c_str(), port);
    return AddressError::INVALID_IP_FORMAT;
  }
  return AddressError::NONE;
}

int32_t Address::Family() const {
  sa_family_t family;
  // Read with memcpy because the record is a byte array with no typed field at offset 0.
  std::memcpy(&family, record_, sizeof(family));
  return family;
}

uint16_t Address::Port() const {
  uint16_t port;
  std::memcpy(&port, record_ + kPortOffset, sizeof(port));
  return port;
}

const uint8_t* Address::AddressBytes() const {
  // A zeroed default-constructed record takes the IPv6 offset.
  return record_ + (Family() == AF_INET ? kIPv4AddressOffset : kIPv6AddressOffset);
}

std::string Address::ToString() const {
  char text[kTextSize] = {};
  inet_ntop(Family() == AF_INET ? AF_INET : AF_INET6, AddressBytes(), text, sizeof(text));
  return text;
}

size_t Address::Size() const { return Family() == AF_INET ? kIPv4Size : kIPv6Size; }

size_t Address::CopyTo(void* buffer, size_t size) const {
  // Returns 0 without writing anything when the buffer cannot hold the whole record.
  if (size < Size()) {
    return 0;
  }
  std::memcpy(buffer, record_, Size());
  return Size();
}

}  // namespace util
