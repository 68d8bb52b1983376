// The driver's parsers and path encoding, without a process.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/api_record.h"
#include "driver/process_paths.h"
#include "driver/sim_request.h"

namespace driver {
namespace {

// Pairs bytes little-endian into 16-bit units, each printed as four hex digits separated by
// spaces; an odd trailing byte is ignored. For example, {0x61, 0, 0, 0} gives "0061 0000".
std::string Utf16Hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = bytes[i] | (bytes[i + 1] << 8);
    if (!text.empty()) text += ' ';
    for (int shift = 12; shift >= 0; shift -= 4) text += digits[(unit >> shift) & 0xF];
  }
  return text;
}

// Only absolute Linux paths and the C: drive, in either letter case, are mapped onto the volume.
// Other drives, bare names and the empty string come back unchanged.
TEST(KernelPathTest, MapsLinuxAndDriveCPathsOntoTheVolume) {
  const struct {
    const char* path;
    const char* kernel;
  } cases[] = {
      {"/usr/bin/curl", "\\Device\\HarddiskVolume1\\usr\\bin\\curl"},
      {"C:\\Program Files\\x.exe", "\\Device\\HarddiskVolume1\\Program Files\\x.exe"},
      {"c:\\x.exe", "\\Device\\HarddiskVolume1\\x.exe"},
      {"D:\\x.exe", "D:\\x.exe"},
      {"chrome.exe", "chrome.exe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KernelPath(c.path), c.kernel) << c.path;
}

// Each invalid byte or sequence becomes U+FFFD. An overlong two-byte form yields two replacements
// and an encoded surrogate yields three. An embedded zero byte stays a unit of its own before the
// appended terminator.
TEST(KernelPathTest, EncodesAnyBytesAsZeroTerminatedUtf16) {
  const struct {
    std::string utf8;
    const char* units;
  } cases[] = {
      {"a", "0061 0000"},
      {"\xc3\xa9", "00e9 0000"},                      // two-byte form
      {"\xe2\x82\xac", "20ac 0000"},                  // three-byte form
      {"\xf0\x9f\x98\x80", "d83d de00 0000"},         // beyond the BMP: a surrogate pair
      {"\xff" "a", "fffd 0061 0000"},                 // not UTF-8 at all
      {"\xc3", "fffd 0000"},                          // cut short
      {"\xc0\xaf", "fffd fffd 0000"},                 // overlong '/'
      {"\xed\xa0\x80", "fffd fffd fffd 0000"},        // an encoded surrogate
      {std::string("a\0b", 3), "0061 0000 0062 0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16Hex(EncodeUtf16Le(c.utf8)), c.units);
}

// A process id of 0 asks for a synthetic id, and the same path gets the same id again. A nonzero
// id is kept as given, and an id never handed out is not found.
TEST(ProcessPathsTest, ClaimedPathsGetStableSyntheticIds) {
  ProcessPaths paths;
  uint32_t first = 0, again = 0, other = 0, given = 0;
  ASSERT_TRUE(paths.Claim(0, "C:\\a.exe", &first));
  ASSERT_TRUE(paths.Claim(0, "C:\\a.exe", &again));
  ASSERT_TRUE(paths.Claim(0, "C:\\b.exe", &other));
  ASSERT_TRUE(paths.Claim(77, "C:\\c.exe", &given));
  EXPECT_GE(first, FIRST_SYNTHETIC_PROCESS_ID);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(given, 77u);
  std::string path;
  ASSERT_TRUE(paths.Lookup(other, &path));
  EXPECT_EQ(path, "C:\\b.exe");
  ASSERT_TRUE(paths.Lookup(77, &path));
  EXPECT_EQ(path, "C:\\c.exe");
  EXPECT_FALSE(paths.Lookup(FIRST_SYNTHETIC_PROCESS_ID + 1000, &path));
}

// Random bytes, and random corruptions of sound messages, never make the
// parsers read outside what they were given (the sanitizer build checks).
TEST(ParserRobustnessTest, RandomInputIsRefusedOrParsedNeverOverrun) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 random(12345);
  const std::vector<unsigned char> seeds[] = {
      MakeRecord(pfapi::UDP_OUTBOUND_DATA, 1,
                 MakeDatagramPayload(pfapi::SocketAddress{2, 0, {}}, 0, "op", "data").data(), 42),
      MakeRecord(pfapi::ADD_RULE_TAIL, 0, std::vector<unsigned char>(83).data(), 83),
      std::vector<unsigned char>{5, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0},
  };
  for (int round = 0; round < 20000; ++round) {
    // Seeds cycle with period 3 and modes alternate with period 2, so over each six rounds every
    // seed is both replaced and corrupted.
    std::vector<unsigned char> bytes = seeds[round % 3];
    if (round % 2 == 0) {
      bytes.resize(random() % 200);
      for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    } else {
      // The seeds are non-empty and each odd round starts from a fresh copy, so the modulus is
      // never zero; the truncation then keeps 0 to all bytes.
      bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
      bytes.resize(random() % (bytes.size() + 1));
    }
    ApiRecord record;
    // An empty result means accepted. An accepted record must account for every byte given, header
    // plus declared length.
    if (CheckApiRecord(bytes.data(), bytes.size(), &record).empty()) {
      EXPECT_EQ(sizeof(pfapi::DriverRecord) + record.length, bytes.size());
      if (record.code == pfapi::UDP_INBOUND_DATA || record.code == pfapi::UDP_OUTBOUND_DATA) {
        const DatagramView view = ReadDatagramPayload(record);
        EXPECT_EQ(pfapi::UDP_PAYLOAD_HEADER_SIZE + view.options.size() + view.data.size(),
                  record.length);
      }
    }
    SimRequest request;
    // The result is ignored; only memory access is checked here.
    ParseSimRequest(bytes.data(), bytes.size(), &request);
  }
}

}  // namespace
}  // namespace driver
