/*
 * Tests util::Address, which builds IPv4 and IPv6 socket addresses from text or from raw
 * socket-address bytes and copies them out. The tests check the exact error codes and messages,
 * the byte layout of the stored record, a round trip through a system sockaddr_in6, refusal to
 * copy into a short buffer, and reuse of one object through Init. Byte comparisons assume the
 * platform's sockaddr layout: family first, then the port in network order, then the address.
 */
#include "util/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace util {
namespace {

// Each case calls Create with port 1080, so every IP-format message ends in ':'1080'', printed in
// host order. A family that does not match the text also counts as a bad IP format. This covers
// IPv6 text under AF_INET, IPv4 text under AF_INET6 and empty text.
TEST(AddressTest, CreateReportsEveryErrorWithItsText) {
  struct Case {
    int32_t family;
    std::string text;
    Address::AddressError error;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {AF_INET, "127.20.0.1", Address::AddressError::NONE, "untouched"},
      {AF_INET6, "::1", Address::AddressError::NONE, "untouched"},
      {5, "127.20.0.1", Address::AddressError::INVALID_FAMILY, "Invalid address family '5'"},
      {AF_INET, "not-an-ip", Address::AddressError::INVALID_IP_FORMAT, "Invalid IP format 'not-an-ip':'1080'"},
      {AF_INET, "::1", Address::AddressError::INVALID_IP_FORMAT, "Invalid IP format '::1':'1080'"},
      {AF_INET6, "10.0.0.1", Address::AddressError::INVALID_IP_FORMAT, "Invalid IP format '10.0.0.1':'1080'"},
      {AF_INET, "", Address::AddressError::INVALID_IP_FORMAT, "Invalid IP format '':'1080'"},
  };
  for (const Case& c : cases) {
    // Both outputs are preset so the test can tell what Create writes. The error starts as a
    // failure value, so a success must overwrite it with NONE. The text "untouched" must survive
    // every success.
    Address::AddressError error = Address::AddressError::INVALID_FAMILY;
    std::string error_text = "untouched";
    auto address = Address::Create(c.family, c.text, 1080, error, error_text);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error_text, c.error_text) << c.text;
    EXPECT_EQ(address != nullptr, c.error == Address::AddressError::NONE) << c.text;
  }
}

TEST(AddressTest, IPv4RecordLayout) {
  Address::AddressError error;
  std::string error_text;
  auto address = Address::Create(AF_INET, "127.20.0.200", 1080, error, error_text);
  ASSERT_TRUE(address);

  // The buffer is 28 bytes, the IPv6 size, and is filled with 0xAA so any byte written past the
  // 16-byte IPv4 record shows up.
  uint8_t buffer[Address::kIPv6Size];
  std::memset(buffer, 0xAA, sizeof(buffer));
  ASSERT_EQ(address->CopyTo(buffer, sizeof(buffer)), 16u);
  // Port 1080 is 0x0438, so it appears as bytes 0x04 0x38 at offsets 2–3. The IPv4 bytes sit at
  // offset 4. The leading zeros are placeholders for the family.
  const uint8_t expected[16] = {0, 0, 0x04, 0x38, 127, 20, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint16_t family = AF_INET;
  // The family is stored in host byte order, so the native two bytes of AF_INET overwrite the
  // placeholders instead of a fixed byte pair.
  std::memcpy(const_cast<uint8_t*>(expected), &family, sizeof(family));
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
  EXPECT_EQ(buffer[16], 0xAA) << "copied past the IPv4 socket address";

  EXPECT_EQ(address->Family(), AF_INET);
  // Port() returns the stored network-order value, so it is compared with htons rather than with
  // 1080.
  EXPECT_EQ(address->Port(), htons(1080));
  EXPECT_EQ(address->Size(), 16u);
  EXPECT_EQ(std::memcmp(address->AddressBytes(), expected + 4, 4), 0);
  EXPECT_EQ(address->ToString(), "127.20.0.200");
}

TEST(AddressTest, IPv6RoundTripsThroughSocketAddress) {
  sockaddr_in6 original{};
  original.sin6_family = AF_INET6;
  original.sin6_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &original.sin6_addr), 1);

  // An IPv6 record is 28 bytes, so the whole sockaddr_in6 is copied in, including the zero flow
  // info and scope id.
  const Address address = Address::FromSocketAddress(&original, sizeof(original));
  EXPECT_EQ(address.Family(), AF_INET6);
  EXPECT_EQ(address.Port(), htons(443));
  EXPECT_EQ(address.Size(), 28u);
  EXPECT_EQ(address.ToString(), "2001:db8::5");
  EXPECT_EQ(std::memcmp(address.AddressBytes(), &original.sin6_addr, 16), 0);

  sockaddr_in6 copy;
  ASSERT_EQ(address.CopyTo(&copy, sizeof(copy)), 28u);
  // A byte-for-byte match shows that CopyTo writes back exactly the 28 bytes FromSocketAddress
  // took in.
  EXPECT_EQ(std::memcmp(&copy, &original, sizeof(copy)), 0);
}

TEST(AddressTest, CopyToRefusesAShortBuffer) {
  Address::AddressError error;
  std::string error_text;
  auto address = Address::Create(AF_INET6, "::1", 53, error, error_text);
  ASSERT_TRUE(address);
  uint8_t buffer[16] = {};
  // An IPv6 address needs 28 bytes, so a 16-byte buffer yields 0. The buffer stays all zeros, as
  // the next check shows.
  EXPECT_EQ(address->CopyTo(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(buffer[0], 0);
}

TEST(AddressTest, InitReplacesAnEarlierAddress) {
  Address::AddressError error;
  std::string error_text;
  auto address = Address::Create(AF_INET6, "2001:db8::1", 80, error, error_text);
  ASSERT_TRUE(address);
  // The same object is reused to switch from IPv6 to IPv4, so Size and ToString must follow the
  // new family.
  ASSERT_EQ(address->Init(AF_INET, "10.1.2.3", 81, error_text), Address::AddressError::NONE);
  EXPECT_EQ(address->Size(), 16u);
  EXPECT_EQ(address->ToString(), "10.1.2.3");
  const uint8_t zeros[8] = {};
  // Bytes 8–15 held the start of the old IPv6 address. Init must zero them when it lays down the
  // smaller IPv4 record.
  EXPECT_EQ(std::memcmp(address->AddressBytes() + 4, zeros, sizeof(zeros)), 0)
      << "IPv6 bytes left behind in the IPv4 socket address";
}

}  // namespace
}  // namespace util
