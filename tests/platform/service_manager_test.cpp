/*
 * Tests creating driver service records in the emulated registry and the conditions
 * StartDriverService checks before starting. The fixture resets the registry around each test and
 * uses a service name built from the process id.
 */
#include "platform/service_manager.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_channel.h"
#include "platform/registry.h"

namespace platform {
namespace {

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegistry(); }
  void TearDown() override { ResetRegistry(); }

  std::string name_ = "h6svc" + std::to_string(getpid());
};

TEST_F(ServiceManagerTest, CreatingRecordsTheServiceWithAFreshTag) {
  DriverServiceConfig config;
  config.name = name_;
  config.displayName = name_;
  config.binaryPath = "system32\\drivers\\" + name_ + ".sys";
  config.loadOrderGroup = "PNP_TDI";
  // Creation writes the service key with its values; a second create under the same name is
  // refused with -EEXIST.
  ASSERT_EQ(0, CreateDriverService(config));
  EXPECT_TRUE(DriverServiceExists(name_));
  EXPECT_EQ(-EEXIST, CreateDriverService(config));

  auto key = RegistryKey::Open(ServiceKeyPath(name_));
  ASSERT_NE(nullptr, key);
  uint32_t value = 0;
  ASSERT_TRUE(key->ReadDword("Type", &value));
  EXPECT_EQ(1u, value);
  ASSERT_TRUE(key->ReadDword("Start", &value));
  EXPECT_EQ(1u, value);
  // Above every tag in use: the seeded services' tags and the group's list.
  ASSERT_TRUE(key->ReadDword("Tag", &value));
  uint32_t largest = 0;
  for (uint32_t tag : SeededGroupOrder()) largest = std::max(largest, tag);
  // The new tag is one above the largest seeded tag in the group order; if the largest were 5, the
  // service would get 6.
  EXPECT_EQ(largest + 1, value);
  RegistryValue group;
  ASSERT_TRUE(key->Read("Group", &group));
  // The stored Group bytes hold no trailing NUL, or this comparison would fail.
  EXPECT_EQ("PNP_TDI", std::string(group.data.begin(), group.data.end()));

  DriverServiceConfig bad = config;
  // A backslash in the name is rejected with -EINVAL, since the name becomes part of a registry
  // key path.
  bad.name = "a\\b";
  EXPECT_EQ(-EINVAL, CreateDriverService(bad));
}

TEST_F(ServiceManagerTest, StartNeedsARecordedServiceAndAStoppedDevice) {
  // Without a recorded service, start fails with -ENOENT.
  EXPECT_EQ(-ENOENT, StartDriverService(name_));

  DriverServiceConfig config;
  config.name = name_;
  ASSERT_EQ(0, CreateDriverService(config));
  // Something already serves the device: the service counts as running.
  int listener = ListenDevice(ControlDeviceName(name_));
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(AbstractSocketListening(ControlDeviceName(name_)));
  // A listener on the control device name makes start report -EALREADY.
  EXPECT_EQ(-EALREADY, StartDriverService(name_));
  close(listener);
  // Closing the only listener removes the abstract socket at once.
  EXPECT_FALSE(AbstractSocketListening(ControlDeviceName(name_)));
}

}  // namespace
}  // namespace platform
