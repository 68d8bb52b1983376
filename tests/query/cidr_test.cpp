/*
 * Tests Cidr parsing of range texts, its error codes and messages, and Contains. The table covers
 * prefix edge cases, host bits in the text, and which family the text selects; further tests check
 * that IPv4 and IPv6 ranges never match each other except through the IPv4-mapped form, and that
 * an unset or failed range contains nothing.
 */
#include "query/cidr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace query {
namespace {

util::Address MakeAddress(const std::string& text) {
  const int32_t family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  util::Address::AddressError error;
  std::string error_text;
  auto address = util::Address::Create(family, text, 443, error, error_text);
  EXPECT_TRUE(address) << text << ": " << error_text;
  // On failure a default Address is returned so the cases can go on; the EXPECT above has already
  // recorded the failure.
  return address ? *address : util::Address();
}

struct RangeCase {
  std::string range;
  Cidr::CidrError error;
  std::string error_text;
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

TEST(CidrTest, RangeTexts) {
  using E = Cidr::CidrError;
  // Prefix texts outside 0..32 or 0..128 fail with INVALID_RANGE; an oversized number is reported
  // as '-1', the same text as a negative prefix. An address that will not parse fails with
  // INVALID_IP_FORMAT and quotes only the part before the slash.
  const std::vector<RangeCase> cases = {
      {"10.0.0.0/8", E::NONE, "", {"10.0.0.0", "10.255.1.2"}, {"11.0.0.1", "9.255.255.255"}},
      // Host bits of the text are cleared.
      {"192.168.1.77/24", E::NONE, "", {"192.168.1.0", "192.168.1.5", "192.168.1.255"}, {"192.168.2.1"}},
      {"172.16.0.0/12", E::NONE, "", {"172.31.255.255"}, {"172.32.0.0", "172.15.0.1"}},
      {"1.2.3.4", E::NONE, "", {"1.2.3.4"}, {"1.2.3.5"}},
      {"255.255.255.255/32", E::NONE, "", {"255.255.255.255"}, {"255.255.255.254"}},
      {"10.0.0.0/0", E::NONE, "", {"0.0.0.0", "203.0.113.5", "255.255.255.255"}, {}},
      // Empty prefix text reads as 0.
      {"10.0.0.0/", E::NONE, "", {"203.0.113.5"}, {}},
      // Trailing characters after the digits are not examined.
      {"10.0.0.0/8abc", E::NONE, "", {"10.9.9.9"}, {"11.0.0.0"}},
      {"::1", E::NONE, "", {"::1"}, {"::2"}},
      {"2001:db8::/32", E::NONE, "", {"2001:db8::1", "2001:db8:ffff::"}, {"2001:db9::", "32.1.13.184"}},
      {"fe80::/10", E::NONE, "", {"febf::1"}, {"fec0::1"}},
      {"10.0.0.0/33", E::INVALID_RANGE, "Invalid IPv4 range '33'", {}, {}},
      {"::/129", E::INVALID_RANGE, "Invalid IPv6 range '129'", {}, {}},
      // The dot alone decides the family.
      {"::ffff:10.0.0.1/96", E::INVALID_RANGE, "Invalid IPv4 range '96'", {}, {}},
      {"10.0.0.0/-1", E::INVALID_RANGE, "Invalid IPv4 range '-1'", {}, {}},
      {"10.0.0.0/4294967304", E::INVALID_RANGE, "Invalid IPv4 range '-1'", {}, {}},
      {"300.1.1.1/8", E::INVALID_IP_FORMAT, "Invalid IP format '300.1.1.1'", {}, {}},
      {"example/8", E::INVALID_IP_FORMAT, "Invalid IP format 'example'", {}, {}},
      {"", E::INVALID_IP_FORMAT, "Invalid IP format ''", {}, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    // error starts as a failure code, so the success cases prove that Create writes NONE.
    Cidr::CidrError error = E::INVALID_RANGE;
    std::string error_text;
    auto cidr = Cidr::Create(c.range, error, error_text);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error_text, c.error_text);
    // A mismatch ends the whole test here, because the loops below would otherwise dereference a
    // null range.
    ASSERT_EQ(cidr != nullptr, c.error == E::NONE);
    for (const std::string& inside : c.inside) {
      EXPECT_TRUE(cidr->Contains(MakeAddress(inside))) << inside;
    }
    for (const std::string& outside : c.outside) {
      EXPECT_FALSE(cidr->Contains(MakeAddress(outside))) << outside;
    }
  }
}

// A range holds only addresses of its own family: an IPv4 range must not
// match the first four bytes of an IPv6 address (32.1.13.184 is 2001:0db8).
TEST(CidrTest, FamiliesDoNotMix) {
  Cidr::CidrError error;
  std::string error_text;
  auto ipv4 = Cidr::Create("32.1.13.184/32", error, error_text);
  auto any_ipv4 = Cidr::Create("0.0.0.0/0", error, error_text);
  auto any_ipv6 = Cidr::Create("::/0", error, error_text);
  ASSERT_TRUE(ipv4 && any_ipv4 && any_ipv6);

  EXPECT_FALSE(ipv4->Contains(MakeAddress("2001:db8::1")));
  EXPECT_FALSE(any_ipv4->Contains(MakeAddress("2001:db8::1")));
  EXPECT_FALSE(any_ipv6->Contains(MakeAddress("10.0.0.1")));
  EXPECT_TRUE(any_ipv6->Contains(MakeAddress("2001:db8::1")));
  // A default Address has no family, so it falls outside even a /0 range.
  EXPECT_FALSE(any_ipv4->Contains(util::Address())) << "a zeroed record has no family";

  // The IPv4-mapped form of an address is the same IPv4 destination.
  EXPECT_TRUE(ipv4->Contains(MakeAddress("::ffff:32.1.13.184")));
  EXPECT_FALSE(ipv4->Contains(MakeAddress("::ffff:32.1.13.185")));
  EXPECT_FALSE(ipv4->Contains(MakeAddress("::32.1.13.184")));
}

TEST(CidrTest, UninitialisedOrFailedRangeContainsNothing) {
  // A default-constructed range contains nothing until Init succeeds.
  Cidr cidr;
  EXPECT_FALSE(cidr.Contains(MakeAddress("10.0.0.1")));
  std::string error_text;
  ASSERT_EQ(cidr.Init(AF_INET, "10.0.0.0", 8, error_text), Cidr::CidrError::NONE);
  EXPECT_TRUE(cidr.Contains(MakeAddress("10.0.0.1")));
  // A failed Init also clears the range that an earlier Init had set.
  EXPECT_EQ(cidr.Init(AF_INET, "bad", 0, error_text), Cidr::CidrError::INVALID_IP_FORMAT);
  EXPECT_FALSE(cidr.Contains(MakeAddress("10.0.0.1")));
}

}  // namespace
}  // namespace query
