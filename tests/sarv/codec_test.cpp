/*
 * Tests the sarv packet codec against a fixture holding an encoder and a decoder built from the
 * same key, so every packet Seal makes should open through Open. The packets seen here have a
 * header byte (counter length in the high nibble, 0xA in the low), the counter in that many
 * little-endian bytes, then ChaCha20-Poly1305 IETF ciphertext and tag. Each encode advances the
 * encoder's counter, and each decode records the counter it read, so tests that set
 * encoder_.counter choose the next header. The tests cover size arithmetic, counter-length
 * boundaries, error codes for malformed input, agreement with libsodium called directly, and
 * in-place use.
 */
#include <sodium.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kuvo/sarv/sarv.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sarv_init());
    // A fixed key computed from the index keeps runs repeatable and lets the direct AEAD tests
    // reuse key_.
    for (int i = 0; i < SARV_KEY_SIZE; i++) key_[i] = static_cast<uint8_t>(i * 7 + 3);
    sarv_codec_init(&encoder_, key_);
    sarv_codec_init(&decoder_, key_);
  }

  Bytes Seal(const Bytes& payload) {
    Bytes packet(payload.size() + SARV_PACKET_MAX_OVERHEAD);
    int r = sarv_encode(&encoder_, payload.data(), payload.size(), packet.data(), packet.size());
    EXPECT_GT(r, 0) << sarv_strerror(r);
    // On failure Seal returns an empty packet, since the failed expectation has already been
    // recorded.
    packet.resize(r > 0 ? r : 0);
    return packet;
  }

  // Returns the plaintext length or the error code; the plaintext goes to opened_.
  int Open(const Bytes& packet) {
    // The output is sized to the whole packet, which is always longer than the plaintext it holds.
    opened_.assign(packet.size(), 0);
    int r = sarv_decode(&decoder_, packet.data(), packet.size(), opened_.data(), opened_.size());
    if (r >= 0) opened_.resize(r);
    return r;
  }

  uint8_t key_[SARV_KEY_SIZE];
  sarv_codec encoder_;
  sarv_codec decoder_;
  Bytes opened_;
};

TEST_F(CodecTest, RoundTripsPayloadsOfEverySizeClass) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{77}, size_t{1500}, size_t{65000}}) {
    Bytes payload(size);
    if (size > 0) randombytes_buf(payload.data(), payload.size());
    Bytes packet = Seal(payload);
    // The encoder's counter runs 1 to 5 across the loop, so each packet has one counter byte:
    // payload + 1 + 1 + tag.
    ASSERT_EQ(size + 1 + 1 + SARV_TAG_SIZE, packet.size());
    ASSERT_EQ(static_cast<int>(size), Open(packet)) << size;
    EXPECT_EQ(payload, opened_);
  }
}

// Header byte, one counter byte and a 16-byte tag: 1 + 1 + 16.
TEST_F(CodecTest, EmptyPayloadIsEighteenBytes) {
  Bytes packet = Seal({});
  EXPECT_EQ(18u, packet.size());
  EXPECT_EQ(0, Open(packet));
}

TEST_F(CodecTest, CounterGrowsItsLengthAtByteBoundaries) {
  // Counter value -> leading bytes of the packet.
  struct Case {
    uint64_t counter;
    Bytes prefix;
  } cases[] = {
      {1, {0x1A, 0x01}},
      {255, {0x1A, 0xFF}},
      {256, {0x2A, 0x00, 0x01}},
      {65535, {0x2A, 0xFF, 0xFF}},
      {65536, {0x3A, 0x00, 0x00, 0x01}},
      {uint64_t{1} << 56, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {~uint64_t{0}, {0x8A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    // Set one below the target because encoding advances the counter first; for 256 it is set to
    // 255, and 256 goes out as bytes 00 01 under header 0x2A.
    encoder_.counter = c.counter - 1;
    Bytes packet = Seal({1, 2, 3});
    ASSERT_EQ(3 + c.prefix.size() + SARV_TAG_SIZE, packet.size()) << c.counter;
    EXPECT_EQ(c.prefix, Bytes(packet.begin(), packet.begin() + c.prefix.size())) << c.counter;
    // counter_length holds the counter's byte count minus one.
    EXPECT_EQ(c.prefix.size() - 1, encoder_.counter_length);
    EXPECT_EQ(3, Open(packet)) << c.counter;
    EXPECT_EQ(c.counter, decoder_.counter);
  }
}

TEST_F(CodecTest, FreshStateSealsFirstAndTwoHundredFiftySixthPackets) {
  Bytes first = Seal({});
  EXPECT_EQ((Bytes{0x1A, 0x01}), Bytes(first.begin(), first.begin() + 2));
  // Packets 2 to 255 go out here, so the next one carries 256, the first two-byte counter.
  for (int i = 2; i < 256; i++) Seal({});
  Bytes later = Seal({});
  EXPECT_EQ((Bytes{0x2A, 0x00, 0x01}), Bytes(later.begin(), later.begin() + 3));
}

TEST_F(CodecTest, RejectsMalformedPackets) {
  Bytes good = Seal({9, 9, 9});
  struct Case {
    const char* what;
    Bytes packet;
    int error;
  } cases[] = {
      {"17 bytes", Bytes(17, 0x1A), SARV_ENOBUFS},
      {"low nibble not 0xA", [&] { Bytes p = good; p[0] = 0x1B; return p; }(), SARV_EPROTONOSUPPORT},
      {"counter length 0", [&] { Bytes p = good; p[0] = 0x0A; return p; }(), SARV_EILSEQ},
      {"counter length 9", [&] { Bytes p(40, 0); p[0] = 0x9A; return p; }(), SARV_EILSEQ},
      {"counter length 8 in 24 bytes", [&] { Bytes p(24, 0); p[0] = 0x8A; return p; }(), SARV_ENOBUFS},
      {"counter 0", [&] { Bytes p = good; p[1] = 0x00; return p; }(), SARV_EILSEQ},
      {"tag cut short", Bytes(good.begin(), good.end() - 1), SARV_EILSEQ},
  };
  // Checks run in this order: 17 bytes is below the 18-byte minimum; the low nibble is checked
  // before the counter; lengths 0 and 9 fall outside 1 to 8; length 8 needs 1 + 8 + 16 = 25 bytes,
  // not 24; counter 0 is refused; a shortened tag fails authentication.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error, Open(c.packet)) << c.what;
  }
}

TEST_F(CodecTest, CounterZeroFailsEvenWhenSealedWithIt) {
  // A packet built by hand with counter 0 and the nonce the other counters'
  // rule would give (all zero) still does not open.
  Bytes packet = {0x1A, 0x00, 5, 6, 7};
  packet.resize(packet.size() + SARV_TAG_SIZE);
  uint8_t nonce[12] = {0};
  uint8_t ad[29];
  std::memcpy(ad, "USKFFU YXGRUQ RBHUAYY 6.9.3", 27);
  ad[27] = 0;
  ad[28] = 0x1A;
  unsigned long long sealed = 0;
  // Seals the three bytes in place after the two-byte header, with the tag going into the space
  // added by resize, using the same associated-data layout as OpensWithTheAeadCalledDirectly.
  crypto_aead_chacha20poly1305_ietf_encrypt(packet.data() + 2, &sealed, packet.data() + 2, 3, ad,
                                            sizeof(ad), nullptr, nonce, key_);
  EXPECT_EQ(SARV_EILSEQ, Open(packet));
}

TEST_F(CodecTest, AnyFlippedByteFailsAuthentication) {
  Bytes good = Seal({'p', 'a', 'y', 'l', 'o', 'a', 'd'});
  for (size_t i = 0; i < good.size(); i++) {
    Bytes bad = good;
    // 0x1A ^ 0x20 = 0x3A, counter length 3, which the 25-byte packet can hold; the header byte is
    // part of the associated data, so changing it must fail authentication.
    bad[i] ^= (i == 0) ? 0x20 : 0x01;  // header stays well formed: counter length 3
    EXPECT_EQ(SARV_EILSEQ, Open(bad)) << "byte " << i;
  }
}

TEST_F(CodecTest, WrongKeyFailsAuthentication) {
  Bytes packet = Seal({1});
  uint8_t other[SARV_KEY_SIZE] = {0};
  sarv_codec_init(&decoder_, other);
  EXPECT_EQ(SARV_EILSEQ, Open(packet));
}

TEST_F(CodecTest, OpensWithTheAeadCalledDirectly) {
  // Encodes 0x0102 as bytes 02 01, which also make up the counter part of the nonce below.
  encoder_.counter = 0x0102 - 1;
  Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  Bytes packet = Seal(payload);
  ASSERT_EQ((Bytes{0x2A, 0x02, 0x01}), Bytes(packet.begin(), packet.begin() + 3));

  // nonce: four zero bytes, then the counter as 8 little-endian bytes.
  uint8_t nonce[12] = {0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0};
  // associated data: the 27-character label, a zero byte, the header byte.
  const char label[] = "USKFFU YXGRUQ RBHUAYY 6.9.3";
  Bytes ad(label, label + 27);
  ad.push_back(0x00);
  ad.push_back(0x2A);
  ASSERT_EQ(29u, ad.size());

  Bytes plain(packet.size());
  unsigned long long plain_length = 0;
  // Ciphertext and tag start after the three header bytes.
  ASSERT_EQ(0, crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_length, nullptr,
                                                         packet.data() + 3, packet.size() - 3,
                                                         ad.data(), ad.size(), nonce, key_));
  plain.resize(plain_length);
  EXPECT_EQ(payload, plain);
}

TEST_F(CodecTest, CapacityTooSmallFailsAndStillAdvancesTheCounter) {
  uint8_t out[20];
  uint8_t payload[3] = {1, 2, 3};
  // 20 bytes is less than the 3 + 2 + 16 = 21 that the packet needs, yet the counter has still
  // moved to 1.
  EXPECT_EQ(SARV_ENOBUFS, sarv_encode(&encoder_, payload, sizeof(payload), out, sizeof(out)));
  EXPECT_EQ(1u, encoder_.counter);

  Bytes packet = Seal({1, 2, 3});
  // The next packet therefore carries counter 2.
  EXPECT_EQ(0x02, packet[1]);
  uint8_t small[18];  // body needs 3 + 16
  EXPECT_EQ(SARV_ENOBUFS, sarv_decode(&decoder_, packet.data(), packet.size(), small, sizeof(small)));
}

TEST_F(CodecTest, SealsAndOpensInPlace) {
  Bytes buffer(64);
  const uint8_t payload[] = "in place";
  std::memcpy(buffer.data(), payload, sizeof(payload));
  int sealed = sarv_encode(&encoder_, buffer.data(), sizeof(payload), buffer.data(), buffer.size());
  // sizeof counts the terminating zero: 9 bytes of payload give a 27-byte packet.
  ASSERT_EQ(static_cast<int>(sizeof(payload) + 18), sealed);
  int opened = sarv_decode(&decoder_, buffer.data(), sealed, buffer.data(), buffer.size());
  ASSERT_EQ(static_cast<int>(sizeof(payload)), opened);
  EXPECT_EQ(0, std::memcmp(buffer.data(), payload, sizeof(payload)));
}

TEST(SarvStrerror, NamesEveryCodeAndFormatsOthers) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-4095, "end of file"},
      {-4094, "unknown error"},
      {-4093, "argument list too long"},
      {-4092, "permission denied"},
      {-4091, "address family not supported"},
      {-4090, "illegal byte sequence"},
      {-4089, "invalid argument"},
      {-4088, "no buffer space"},
      {-4087, "protocol error"},
      {-4086, "protocol not supported"},
      {5, "Unknown sarv error 5"},
      {-4096, "Unknown sarv error -4096"},
      {-2147483647 - 1, "Unknown sarv error -2147483648"},
  };
  // Codes -4095 to -4086 have names; any other code, INT_MIN included, is shown as a number.
  for (const Case& c : cases) EXPECT_STREQ(c.text, sarv_strerror(c.code)) << c.code;
}

}  // namespace
