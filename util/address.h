#ifndef UTIL_ADDRESS_H_
#define UTIL_ADDRESS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace util {

// An IPv4 or IPv6 socket address in the system's layout (family first, port in
// network order, then the address), held in a zero-filled 128-byte record.
// Families are the platform's AF_INET / AF_INET6.
class Address {
 public:
  enum class AddressError : int32_t {
    NONE = 0,
    INVALID_IP_FORMAT = 1,
    INVALID_FAMILY = 2,
  };

  static constexpr size_t kRecordSize = 128;
  static constexpr size_t kIPv4Size = 16;
  static constexpr size_t kIPv6Size = 28;

  // `port` in host order; `error` is always written. Empty on failure.
  static std::unique_ptr<Address> Create(int32_t family, const std::string& text, uint16_t port,
                                         AddressError& error, std::string& error_text);

  // Copies a socket address such as the driver's 28-byte records (at most 28 bytes).
  static Address FromSocketAddress(const void* socket_address, size_t size);

  Address();

  AddressError Init(int32_t family, const std::string& text, uint16_t port, std::string& error_text);

  int32_t Family() const;
  // Network byte order.
  uint16_t Port() const;
  // Offset 4 for IPv4, 8 otherwise.
  const uint8_t* AddressBytes() const;
  // Numeric address text without the port.
  std::string ToString() const;
  // 16 for IPv4, 28 otherwise.
  size_t Size() const;
  // Copies Size() bytes; returns that count, or 0 (nothing copied) when `size` is too small.
  size_t CopyTo(void* buffer, size_t size) const;

 private:
  alignas(8) uint8_t record_[kRecordSize];
};

}  // namespace util

#endif  // UTIL_ADDRESS_H_
