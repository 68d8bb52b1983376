#ifndef QUERY_CIDR_H_
#define QUERY_CIDR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/address.h"

namespace query {

// An IPv4 or IPv6 address range with a prefix length.
class Cidr {
 public:
  enum class CidrError : int32_t {
    NONE = 0,
    INVALID_IP_FORMAT = 1,
    INVALID_RANGE = 2,
  };

  // From "10.0.0.0/8", "1.2.3.4" (a /32) or "::1" (a /128). A dot anywhere
  // makes the text IPv4. `error` is always written. Empty on failure.
  static std::unique_ptr<Cidr> Create(const std::string& text, CidrError& error, std::string& error_text);

  CidrError Init(int32_t family, const std::string& address_text, uint32_t prefix_length,
                 std::string& error_text);

  // Only addresses of the range's own family lie in it, except that an IPv4
  // range also holds the IPv4-mapped IPv6 form (::ffff:a.b.c.d) of its addresses.
  bool Contains(const util::Address& address) const;

  // A /32 or /128 holds exactly one address: its 4 or 16 bytes are copied to
  // `bytes` and their count returned. A wider range returns 0.
  size_t SingleAddress(uint8_t (&bytes)[16]) const;

 private:
  bool ContainsBytes(const uint8_t* bytes) const;

  // Address bytes compared: 4 for IPv4, 16 for IPv6; 0 until Init succeeds.
  uint64_t length_ = 0;
  uint8_t address_[16] = {};
  uint8_t mask_[16] = {};
  uint8_t network_[16] = {};
};

}  // namespace query

#endif  // QUERY_CIDR_H_
