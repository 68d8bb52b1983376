/*
 * Parses CIDR text into address bytes, a byte-wise mask and the masked network, then tests
 * addresses against them. Create picks the family by whether a dot appears, splits at the first
 * slash and passes the parsed prefix length to Init, which checks the range and the address before
 * filling mask_ and network_. Contains and SingleAddress depend on length_, which only a
 * successful Init makes 4 or 16.
 */
#include "query/cidr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/logging.h"

namespace query {

namespace {

constexpr uint64_t kIPv4Length = 4;
constexpr uint64_t kIPv6Length = 16;
constexpr uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Base-10 with no check of trailing characters; "-1" reads as 4294967295.
// Values that do not fit 32 bits saturate instead of wrapping round to a
// small, valid-looking prefix ("4294967304" must not become /8).
uint32_t ReadPrefixLength(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Negative values down to the int32 minimum wrap on the cast below and then fail Init's range
  // check.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max()) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::unique_ptr<Cidr> Cidr::Create(const std::string& text, CidrError& error, std::string& error_text) {
  const bool has_dot = text.find('.') != std::string::npos;
  const size_t slash = text.find('/');
  const std::string address_text = text.substr(0, slash);
  const std::string prefix_text = slash == std::string::npos ? (has_dot ? "32" : "128") : text.substr(slash + 1);
  auto cidr = std::make_unique<Cidr>();
  error = cidr->Init(has_dot ? AF_INET : AF_INET6, address_text, ReadPrefixLength(prefix_text), error_text);
  if (error != CidrError::NONE) {
    return nullptr;
  }
  return cidr;
}

Cidr::CidrError Cidr::Init(int32_t family, const std::string& address_text, uint32_t prefix_length,
                           std::string& error_text) {
  LOG(INFO) << "Creating Cidr " << address_text << ":" << prefix_length;
  length_ = 0;
  const bool ipv4 = family == AF_INET;
  if (ipv4 && prefix_length > 32) {
    // The cast prints a saturated 4294967295 as -1.
    util::FormatString(error_text, "Invalid IPv4 range '%d'", static_cast<int>(prefix_length));
    return CidrError::INVALID_RANGE;
  }
  if (!ipv4 && prefix_length > 128) {
    util::FormatString(error_text, "Invalid IPv6 range '%d'", static_cast<int>(prefix_length));
    return CidrError::INVALID_RANGE;
  }
  // Cleared first because inet_pton writes only 4 of the 16 bytes for IPv4.
  std::memset(address_, 0, sizeof(address_));
  if (inet_pton(family, address_text.c_str(), address_) != 1) {
    util::FormatString(error_text, "Invalid IP format '%s'", address_text.c_str());
    return CidrError::INVALID_IP_FORMAT;
  }
  std::memset(mask_, 0, sizeof(mask_));
  uint32_t remaining = prefix_length;
  // Whole bytes of ones, then one partial byte: /20 gives FF FF F0, and /0 leaves the mask all
  // zero.
  for (size_t i = 0; remaining > 0; ++i, remaining = remaining > 8 ? remaining - 8 : 0) {
    mask_[i] = remaining >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - remaining));
  }
  length_ = ipv4 ? kIPv4Length : kIPv6Length;
  for (size_t i = 0; i < length_; ++i) {
    network_[i] = address_[i] & mask_[i];
  }
  return CidrError::NONE;
}

bool Cidr::Contains(const util::Address& address) const {
  const uint8_t* bytes = address.AddressBytes();
  if (length_ == kIPv4Length && address.Family() == AF_INET) {
    return ContainsBytes(bytes);
  }
  // The 12-byte prefix check lets the last 4 bytes be tested as an IPv4 address.
  if (length_ == kIPv4Length && address.Family() == AF_INET6 &&
      std::memcmp(bytes, kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix)) == 0) {
    return ContainsBytes(bytes + sizeof(kIPv4MappedPrefix));
  }
  if (length_ == kIPv6Length && address.Family() == AF_INET6) {
    return ContainsBytes(bytes);
  }
  return false;
}

size_t Cidr::SingleAddress(uint8_t (&bytes)[16]) const {
  // The mask's last byte is FF only when the prefix covers every byte; a failed Init leaves
  // length_ at 0 and returns 0 before the index could underflow.
  if (length_ == 0 || mask_[length_ - 1] != 0xFF) {
    return 0;
  }
  std::memcpy(bytes, network_, length_);
  return length_;
}

bool Cidr::ContainsBytes(const uint8_t* bytes) const {
  for (size_t i = 0; i < length_; ++i) {
    if ((bytes[i] & mask_[i]) != network_[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace query
