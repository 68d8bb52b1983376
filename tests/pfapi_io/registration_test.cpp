/*
 * Tests for the driver registration helpers, run against the in-process registry and a peer
 * standing in for the control device. `FixGroupOrder` is checked through tables of before and
 * after values for the PNP_TDI list and the driver's Tag. `ApplyNetworkSettings` is checked for
 * how it merges with values already in the registry. `OpenControlDevice` is checked for when it
 * sends the driver check and what happens to the Tag. Every case begins from `ResetRegistry`, so
 * no registry state carries over between cases.
 */
#include "pfapi/registration.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/system_version.h"
#include "tests/pfapi_io/channel_peer.h"

namespace pfapi_test {
namespace {

using platform::RegistryKey;

// The process id suffix gives each concurrent test process a different service name.
const std::string DRIVER = "h6reg" + std::to_string(getpid());

// Writes the whole binary value, including the leading count word, so a test can store a count
// that disagrees with the number of tags.
void WriteList(const std::vector<uint32_t>& words) {
  RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY)
      ->WriteBinary("PNP_TDI", words.data(), words.size() * sizeof(uint32_t));
}

std::vector<uint32_t> ReadList() {
  platform::RegistryValue value;
  EXPECT_TRUE(RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY)->Read("PNP_TDI", &value));
  // Integer division drops trailing bytes that do not fill a whole word.
  std::vector<uint32_t> words(value.data.size() / sizeof(uint32_t));
  std::memcpy(words.data(), value.data.data(), words.size() * sizeof(uint32_t));
  return words;
}

// Deleting the key first means a nullopt tag leaves a key with no Tag value, not an old one.
void SetTag(const std::string& service, std::optional<uint32_t> tag) {
  const std::string path = platform::ServiceKeyPath(service);
  platform::DeleteRegistryKey(path);
  platform::CreateRegistryKey(path);
  if (tag) RegistryKey::Open(path)->WriteDword("Tag", *tag);
}

// Yields nullopt both when the service key is missing and when it has no readable Tag DWORD.
std::optional<uint32_t> Tag(const std::string& service) {
  uint32_t tag;
  auto key = RegistryKey::Open(platform::ServiceKeyPath(service));
  if (key && key->ReadDword("Tag", &tag)) return tag;
  return std::nullopt;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ResetRegistry(); }
  // The system version is process-wide, so it is set back to 10.0 to keep older-version cases from
  // leaking into later tests.
  void TearDown() override {
    platform::ResetRegistry();
    platform::SetSystemVersion({10, 0});
  }
};

TEST_F(RegistrationTest, FixGroupOrderPlacesTheDriverRightAfterTheReference) {
  // Lists are the whole value: the count word, then the tags. A count of 99
  // shows a value that was left untouched.
  struct Case {
    const char* what;
    std::vector<uint32_t> list;
    std::optional<uint32_t> tdx, tcpip, driver;
    std::vector<uint32_t> expectedList;
    std::optional<uint32_t> expectedDriver;
  };
  // In the second case the list {7, 3, 1, 4} with reference tag 3 has the driver's 4 after 1, so
  // it is moved to give {7, 3, 4, 1} with count 4. In the first case tag 0 counts as untagged, and
  // the driver gets 10, one above the largest tag 9.
  const Case cases[] = {
      {"new tag inserted after the reference", {99, 5, 9, 2}, 9, 1, 0, {4, 5, 9, 10, 2}, 10},
      {"moved to right after the reference", {99, 7, 3, 1, 4}, 3, 1, 4, {4, 7, 3, 4, 1}, 4},
      {"already before the reference", {99, 4, 7, 3}, 3, 1, 4, {99, 4, 7, 3}, 4},
      {"already right after the reference", {99, 3, 4, 1}, 3, 1, 4, {99, 3, 4, 1}, 4},
      {"no reference in the list: appended", {99, 1, 2}, 9, 1, 5, {3, 1, 2, 5}, 5},
      {"Tcpip stands in when Tdx has no tag", {99, 2, 1}, std::nullopt, 2, 7, {3, 2, 7, 1}, 7},
      {"present without reference: written as is", {99, 6, 1}, 9, 8, 6, {2, 6, 1}, 6},
      {"empty list", {99}, 9, 1, 0, {1, 1}, 1},
      {"driver without a tag: nothing", {99, 1}, 1, 1, std::nullopt, {99, 1}, std::nullopt},
  };
  // Tdx and Tcpip get their keys rewritten in every case, so a nullopt Tdx is present but has no
  // Tag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ResetRegistry();
    WriteList(c.list);
    SetTag("Tdx", c.tdx);
    SetTag("Tcpip", c.tcpip);
    SetTag(DRIVER, c.driver);
    pfapi::FixGroupOrder(DRIVER.c_str());
    EXPECT_EQ(c.expectedList, ReadList());
    EXPECT_EQ(c.expectedDriver, Tag(DRIVER));
  }
}

TEST_F(RegistrationTest, FixGroupOrderLeavesAMalformedListAlone) {
  // Six bytes are not a whole number of four-byte words: both the list and the driver's tag 0 must
  // come back unchanged.
  const unsigned char ragged[6] = {1, 0, 0, 0, 5, 0};
  RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY)->WriteBinary("PNP_TDI", ragged, sizeof ragged);
  SetTag(DRIVER, 0);
  pfapi::FixGroupOrder(DRIVER.c_str());
  platform::RegistryValue value;
  ASSERT_TRUE(RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY)->Read("PNP_TDI", &value));
  EXPECT_EQ(std::vector<unsigned char>(ragged, ragged + 6), value.data);
  EXPECT_EQ(0u, Tag(DRIVER));
}

TEST_F(RegistrationTest, NetworkSettingsAreAppliedWhateverTheRegistryHolds) {
  EXPECT_TRUE(pfapi::ApplyNetworkSettings());
  uint32_t value = 0;
  ASSERT_TRUE(RegistryKey::Open(pfapi::TCPIP6_PARAMETERS_KEY)->ReadDword("DisabledComponents", &value));
  EXPECT_EQ(0x08u, value);
  ASSERT_TRUE(RegistryKey::Open(pfapi::TCPIP_PARAMETERS_KEY)->ReadDword("DisableTaskOffload", &value));
  EXPECT_EQ(1u, value);

  // The setting is ORed into what is there: 0x21 | 0x08 gives 0x29.
  RegistryKey::Open(pfapi::TCPIP6_PARAMETERS_KEY)->WriteDword("DisabledComponents", 0x21);
  EXPECT_TRUE(pfapi::ApplyNetworkSettings());
  RegistryKey::Open(pfapi::TCPIP6_PARAMETERS_KEY)->ReadDword("DisabledComponents", &value);
  EXPECT_EQ(0x29u, value);

  // Unreadable as a DWORD: start from 0.
  RegistryKey::Open(pfapi::TCPIP6_PARAMETERS_KEY)->WriteBinary("DisabledComponents", "12345678", 8);
  EXPECT_TRUE(pfapi::ApplyNetworkSettings());
  RegistryKey::Open(pfapi::TCPIP6_PARAMETERS_KEY)->ReadDword("DisabledComponents", &value);
  EXPECT_EQ(0x08u, value);

  // Without the Tcpip6 key the Tcpip setting is still made.
  platform::DeleteRegistryKey(pfapi::TCPIP6_PARAMETERS_KEY);
  RegistryKey::Open(pfapi::TCPIP_PARAMETERS_KEY)->WriteDword("DisableTaskOffload", 0);
  EXPECT_TRUE(pfapi::ApplyNetworkSettings());
  RegistryKey::Open(pfapi::TCPIP_PARAMETERS_KEY)->ReadDword("DisableTaskOffload", &value);
  EXPECT_EQ(1u, value);
}

TEST_F(RegistrationTest, OlderSystemsCheckTheDriverAndOtherFilterDrivers) {
  struct Case {
    const char* what;
    platform::SystemVersion version;
    bool checkAnswers;
    bool otherDriver;
    uint32_t driverTag;
    bool checkAsked;
    uint32_t expectedTag;
  };
  const Case cases[] = {
      {"6.2 and later: nothing else", {6, 2}, false, true, 0, false, 0},
      {"10.0: nothing else", {10, 0}, false, false, 5, false, 5},
      {"older, driver answers the check", {6, 1}, true, false, 5, true, 5},
      {"older, no other driver: tag cleared", {6, 1}, false, false, 5, true, 0},
      {"older, other driver, tag 0: group order fixed", {6, 1}, false, true, 0, true, 4},
      {"older, other driver, tag set: kept", {5, 1}, false, true, 7, true, 7},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ResetRegistry();
    platform::SetSystemVersion(c.version);
    // A fresh name per case gives each case its own control device and service key.
    const std::string name = DRIVER + "v" + std::to_string(index++);
    SetTag(name, c.driverTag);
    // A service key with this name is what marks another filter driver as present.
    if (c.otherDriver) platform::CreateRegistryKey(platform::ServiceKeyPath("360netmon"));
    ChannelPeer peer(name, 4096, 4096);
    peer.SetControlHandler([&](const platform::ControlRequest& request, std::vector<unsigned char>* out) {
      // Any control other than an answered check fails, so the caller must cope with a driver that
      // does not reply to the check.
      if (request.code != pfapi::IOCTL_CHECK_DRIVER || !c.checkAnswers) return -ENOTTY;
      *out = {1, 0, 0, 0};
      return 0;
    });
    auto device = pfapi::OpenControlDevice(name.c_str());
    ASSERT_NE(nullptr, device);
    // The peer records each control before it replies.
    bool asked = false;
    for (const auto& control : peer.Controls()) asked |= control.code == pfapi::IOCTL_CHECK_DRIVER;
    EXPECT_EQ(c.checkAsked, asked);
    EXPECT_EQ(c.expectedTag, Tag(name));
  }
}

}  // namespace
}  // namespace pfapi_test
