/*
 * Checks the hello wire format the sarv library builds: the credential fields copied after the
 * type byte, a sealed keys block and, for target hellos, a second sealed block naming an address.
 * Each test seals through sarv_hello_init or sarv_hello_init_target and serializes through the
 * fixture's Write helper. It then opens the blocks with a fresh codec under the credential key,
 * the way a server would. Credentials come from a stored record filled with the byte pattern 1, 2,
 * 3 and so on, so a copied field shows up by its offset. The fixture asserts in SetUp that
 * sarv_init succeeds before any of this runs.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kuvo/sarv/sarv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills the stored record with i + 1, truncated to a byte, and parses it. 184 is the count of
// bytes the parser consumes, so the record's tail past that is never read.
sarv_credentials TestCredentials() {
  uint8_t stored[SARV_CREDENTIALS_STORED_SIZE];
  for (size_t i = 0; i < sizeof(stored); i++) stored[i] = static_cast<uint8_t>(i + 1);
  sarv_credentials credentials;
  EXPECT_EQ(184, sarv_credentials_read(stored, sizeof(stored), &credentials));
  return credentials;
}

sockaddr_in Ipv4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in6 Ipv6(const char* ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

// Opens a sealed hello block with a fresh state under the credential key,
// the way a server does.
Bytes OpenBlock(const sarv_credentials& credentials, const uint8_t* block, size_t size) {
  // A new codec per call keeps each block's decode independent of any earlier one. sarv_decode
  // returns the plaintext length or a negative error, and on error the returned plaintext is
  // empty.
  sarv_codec codec;
  sarv_codec_init(&codec, credentials.k);
  Bytes plain(size);
  int r = sarv_decode(&codec, block, size, plain.data(), plain.size());
  EXPECT_GE(r, 0) << sarv_strerror(r);
  plain.resize(r < 0 ? 0 : r);
  return plain;
}

class HelloTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, sarv_init()); }

  // Writes into a 512-byte buffer pre-filled with 0xEE and keeps only the hello's length. A target
  // hello takes a second pass through sarv_hello_write_target, which adds the address block after
  // the base hello. Other types are checked through sarv_hello_length instead.
  Bytes Write(const sarv_hello& hello) {
    Bytes wire(512, 0xEE);
    EXPECT_EQ(SARV_HELLO_SIZE, sarv_hello_write(&hello, wire.data(), wire.size()));
    if (hello.type == SARV_HELLO_TYPE_TARGET) {
      EXPECT_EQ(SARV_HELLO_TARGET_SIZE, sarv_hello_write_target(&hello, wire.data(), wire.size()));
      wire.resize(SARV_HELLO_TARGET_SIZE);
    } else {
      EXPECT_EQ(SARV_HELLO_SIZE, sarv_hello_length(&hello, wire.data(), wire.size()));
      wire.resize(SARV_HELLO_SIZE);
    }
    return wire;
  }

  sarv_credentials credentials_ = TestCredentials();
};

TEST_F(HelloTest, CarriesCredentialFieldsAndSealedKeys) {
  for (uint8_t type : {uint8_t{SARV_HELLO_TYPE_DNS}, uint8_t{SARV_HELLO_TYPE_PING}}) {
    sarv_keys keys;
    sarv_keys_init(&keys, 1);
    sarv_hello hello;
    ASSERT_EQ(0, sarv_hello_init(&hello, &credentials_, &keys, type));
    Bytes wire = Write(hello);

    EXPECT_EQ(type, wire[0]);
    // The stored form's first 152 bytes (A, B little-endian, C, D) appear
    // unchanged after the type byte.
    for (int i = 0; i < 152; i++) ASSERT_EQ(i + 1, wire[1 + i]) << "offset " << 1 + i;
    // The sealed keys block starts at offset 153, after 1 type byte and 152 credential bytes, and
    // these are its first two bytes.
    EXPECT_EQ(0x1A, wire[153]);
    EXPECT_EQ(0x01, wire[154]);

    // The 96 sealed bytes open to 78. Byte 0 repeats the value given to sarv_keys_init (1 here),
    // bytes 1..32 hold the upstream key and bytes 33..64 the downstream key. The last 13 bytes are
    // filler.
    Bytes plain = OpenBlock(credentials_, wire.data() + 153, 96);
    ASSERT_EQ(78u, plain.size());
    EXPECT_EQ(1, plain[0]);
    EXPECT_EQ(0, std::memcmp(plain.data() + 1, keys.upstream, 32));
    EXPECT_EQ(0, std::memcmp(plain.data() + 33, keys.downstream, 32));
  }
}

TEST_F(HelloTest, TargetBlockCarriesFamilyPortAndAddress) {
  // Port 443 is 0x01BB and port 53 is 0x0035 in network order, which is what the expected bytes
  // after the family code hold. The IPv6 case spells out all 16 address bytes of 2001:db8::5.
  sockaddr_in v4 = Ipv4("198.51.100.7", 443);
  sockaddr_in6 v6 = Ipv6("2001:db8::5", 53);
  struct Case {
    const sockaddr* target;
    Bytes expected;  // family code, port (network order), address
  } cases[] = {
      {reinterpret_cast<const sockaddr*>(&v4), {1, 0x01, 0xBB, 198, 51, 100, 7}},
      {reinterpret_cast<const sockaddr*>(&v6),
       {2, 0x00, 0x35, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    sarv_keys keys;
    sarv_keys_init(&keys, 0);
    sarv_hello hello;
    ASSERT_EQ(0, sarv_hello_init_target(&hello, &credentials_, &keys, c.target));
    Bytes wire = Write(hello);
    // 297 bytes is the 249-byte base hello (type byte, 152 credential bytes, 96-byte keys block)
    // followed by a 48-byte target block at offset 249. The target block starts with the same two
    // bytes as the keys block.
    ASSERT_EQ(297u, wire.size());
    EXPECT_EQ(SARV_HELLO_TYPE_TARGET, wire[0]);
    EXPECT_EQ((Bytes{0x1A, 0x01}), Bytes(wire.begin() + 153, wire.begin() + 155));
    EXPECT_EQ((Bytes{0x1A, 0x01}), Bytes(wire.begin() + 249, wire.begin() + 251));

    Bytes keys_plain = OpenBlock(credentials_, wire.data() + 153, 96);
    ASSERT_EQ(78u, keys_plain.size());
    EXPECT_EQ(0, keys_plain[0]);

    // The 48-byte target block opens to 30 bytes. Only the first 7 (IPv4) or 19 (IPv6) are fixed;
    // the rest is filler, which is not checked here.
    Bytes target_plain = OpenBlock(credentials_, wire.data() + 249, 48);
    ASSERT_EQ(30u, target_plain.size());
    EXPECT_EQ(c.expected, Bytes(target_plain.begin(), target_plain.begin() + c.expected.size()));
  }
}

TEST_F(HelloTest, FillerIsFreshForEveryHello) {
  // Same keys and target twice: only the random filler can tell the blocks
  // apart, and it must, or one hello's keystream would open the others.
  sarv_keys keys;
  sarv_keys_init(&keys, 1);
  sockaddr_in target = Ipv4("192.0.2.1", 80);
  sarv_hello first, second;
  ASSERT_EQ(0, sarv_hello_init_target(&first, &credentials_, &keys,
                                      reinterpret_cast<const sockaddr*>(&target)));
  ASSERT_EQ(0, sarv_hello_init_target(&second, &credentials_, &keys,
                                      reinterpret_cast<const sockaddr*>(&target)));
  // The sealed blocks are read straight from the sarv_hello fields, without serializing through
  // Write.
  Bytes a = OpenBlock(credentials_, first.keys_block, 96);
  Bytes b = OpenBlock(credentials_, second.keys_block, 96);
  // The first 65 plaintext bytes hold the flag and both keys, so they match between the two
  // hellos; from byte 65 on only filler remains, and it must differ.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 65), Bytes(b.begin(), b.begin() + 65));
  EXPECT_NE(Bytes(a.begin() + 65, a.end()), Bytes(b.begin() + 65, b.end()));

  Bytes ta = OpenBlock(credentials_, first.target_block, 48);
  Bytes tb = OpenBlock(credentials_, second.target_block, 48);
  // In the target block, bytes 0..6 are family code, port and IPv4 address; filler follows from
  // byte 7.
  EXPECT_EQ(Bytes(ta.begin(), ta.begin() + 7), Bytes(tb.begin(), tb.begin() + 7));
  EXPECT_NE(Bytes(ta.begin() + 7, ta.end()), Bytes(tb.begin() + 7, tb.end()));
}

TEST_F(HelloTest, RejectsBadArguments) {
  sarv_keys keys;
  sarv_keys_init(&keys, 0);
  sarv_hello hello;
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  // AF_UNIX is not a family a target block can encode. sarv_hello_init refuses the target type,
  // since that type needs the address that sarv_hello_init_target takes.
  EXPECT_EQ(SARV_EINVAL, sarv_hello_init_target(&hello, &credentials_, &keys, &unix_family));
  EXPECT_EQ(SARV_EINVAL, sarv_hello_init(&hello, &credentials_, &keys, SARV_HELLO_TYPE_TARGET));

  ASSERT_EQ(0, sarv_hello_init(&hello, &credentials_, &keys, SARV_HELLO_TYPE_PING));
  uint8_t out[296];
  // Each buffer here is one byte short: 248 against the 249-byte base hello, and 296 against the
  // 297-byte target hello.
  EXPECT_EQ(SARV_ENOBUFS, sarv_hello_write(&hello, out, 248));
  EXPECT_EQ(SARV_ENOBUFS, sarv_hello_length(&hello, out, 248));
  EXPECT_EQ(SARV_ENOBUFS, sarv_hello_write_target(&hello, out, sizeof(out)));
  EXPECT_EQ(SARV_ENOBUFS, sarv_address_write(&unix_family, out, 47));
}

// Each field gets a distinct value at its first and last byte, so an offset slip in the parser
// shows. A sits at 0, B is a little-endian 64-bit value at 24..31, C is at 32, D runs 56 through
// 151 and K runs 152 through 183.
TEST(CredentialsRead, ParsesStoredLayoutAndRejectsShortRecords) {
  uint8_t stored[SARV_CREDENTIALS_STORED_SIZE] = {0};
  stored[0] = 0xA0;                                    // A[0]
  stored[24] = 0x01;                                   // B, little-endian
  stored[31] = 0x80;
  stored[32] = 0xC0;                                   // C[0]
  stored[56] = 0xD0;                                   // D[0]
  stored[151] = 0xDF;                                  // D[95]
  stored[152] = 0x4B;                                  // K[0]
  stored[183] = 0x4F;                                  // K[31]
  stored[184] = 0xFF;                                  // not read
  sarv_credentials credentials;
  // 191 bytes must be refused with ENOBUFS even though the parsed fields end at byte 184, so the
  // record has to be whole, not just long enough for the fields.
  EXPECT_EQ(SARV_ENOBUFS, sarv_credentials_read(stored, 191, &credentials));
  ASSERT_EQ(184, sarv_credentials_read(stored, sizeof(stored), &credentials));
  EXPECT_EQ(0xA0, credentials.a[0]);
  // Byte 24 (0x01) is the lowest byte and byte 31 (0x80) the highest, which gives
  // 0x8000000000000001.
  EXPECT_EQ(0x8000000000000001u, credentials.b);
  EXPECT_EQ(0xC0, credentials.c[0]);
  EXPECT_EQ(0xD0, credentials.d[0]);
  EXPECT_EQ(0xDF, credentials.d[95]);
  EXPECT_EQ(0x4B, credentials.k[0]);
  EXPECT_EQ(0x4F, credentials.k[31]);
}

}  // namespace
