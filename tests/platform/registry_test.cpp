/*
 * Tests the in-memory registry emulation: the keys and tags it is seeded with, case-insensitive
 * key and value names, typed values, listing of direct subkeys, and deletion of a key together
 * with its subtree. The fixture resets the registry before and after each test, so every test
 * starts from the seeded state and leaves nothing behind.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegistry(); }
  void TearDown() override { ResetRegistry(); }
};

TEST_F(RegistryTest, StartsWithTheKeysTheDriverRegistrationUses) {
  EXPECT_TRUE(RegistryKeyExists("SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters"));
  EXPECT_TRUE(RegistryKeyExists("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"));
  uint32_t tag = 0;
  ASSERT_TRUE(RegistryKey::Open(TDX_SERVICE_KEY)->ReadDword("Tag", &tag));
  EXPECT_EQ(SEEDED_TDX_TAG, tag);
  ASSERT_TRUE(RegistryKey::Open(TCPIP_SERVICE_KEY)->ReadDword("Tag", &tag));
  EXPECT_EQ(SEEDED_TCPIP_TAG, tag);

  RegistryValue list;
  ASSERT_TRUE(RegistryKey::Open(GROUP_ORDER_LIST_KEY)->Read("PNP_TDI", &list));
  EXPECT_EQ(REG_BINARY, list.type);
  std::vector<uint32_t> tags = SeededGroupOrder();
  // The list value is a 4-byte count followed by one 4-byte tag per entry; for example three tags
  // take 16 bytes.
  ASSERT_EQ((tags.size() + 1) * 4, list.data.size());
  uint32_t count;
  // The count is copied out of the byte vector instead of being read through a cast pointer, which
  // could be misaligned.
  std::memcpy(&count, list.data.data(), 4);
  EXPECT_EQ(tags.size(), count);
  EXPECT_EQ(0, std::memcmp(tags.data(), list.data.data() + 4, tags.size() * 4));
}

TEST_F(RegistryTest, KeysAndValuesIgnoreCaseAndValuesKeepTheirType) {
  ASSERT_TRUE(CreateRegistryKey("SYSTEM\\CurrentControlSet\\Services\\Probe"));
  // Creating a deep key also creates each missing parent.
  EXPECT_TRUE(RegistryKeyExists("system\\currentcontrolset\\services"));  // parents too
  auto key = RegistryKey::Open("system\\CURRENTCONTROLSET\\services\\probe");
  ASSERT_NE(nullptr, key);
  ASSERT_TRUE(key->WriteDword("Tag", 7));
  ASSERT_TRUE(key->WriteBinary("Blob", "\x01\x02\x03", 3));

  uint32_t tag = 0;
  EXPECT_TRUE(key->ReadDword("TAG", &tag));
  EXPECT_EQ(7u, tag);
  // ReadDword checks the stored type, so a binary value is not read as a DWORD.
  EXPECT_FALSE(key->ReadDword("Blob", &tag));  // binary is not a DWORD
  EXPECT_FALSE(key->ReadDword("Missing", &tag));
  RegistryValue blob;
  ASSERT_TRUE(key->Read("blob", &blob));
  EXPECT_EQ(REG_BINARY, blob.type);
  EXPECT_EQ(3u, blob.data.size());

  std::vector<std::string> services = RegistrySubkeys("SYSTEM\\CurrentControlSet\\Services");
  // Subkey names come back in lower case: the key created as "Probe" is listed as "probe".
  EXPECT_NE(services.end(), std::find(services.begin(), services.end(), "probe"));
  EXPECT_NE(services.end(), std::find(services.begin(), services.end(), "tcpip"));
  // Direct children only.
  EXPECT_EQ(services.end(), std::find(services.begin(), services.end(), "parameters"));
}

TEST_F(RegistryTest, DeletedKeysCanNoLongerBeReadOrWritten) {
  EXPECT_EQ(nullptr, RegistryKey::Open("SYSTEM\\Nowhere"));
  ASSERT_TRUE(CreateRegistryKey("SOFTWARE\\A\\B"));
  ASSERT_TRUE(CreateRegistryKey("SOFTWARE\\AB"));
  auto key = RegistryKey::Open("SOFTWARE\\A\\B");
  ASSERT_TRUE(key->WriteDword("X", 1));
  // Deleting A also removes its child B.
  EXPECT_TRUE(DeleteRegistryKey("SOFTWARE\\A"));
  EXPECT_FALSE(RegistryKeyExists("SOFTWARE\\A\\B"));
  EXPECT_TRUE(RegistryKeyExists("SOFTWARE\\AB"));  // a sibling sharing the prefix stays
  uint32_t value;
  // A handle opened before the delete now fails both reads and writes.
  EXPECT_FALSE(key->ReadDword("X", &value));
  EXPECT_FALSE(key->WriteDword("X", 2));
  // A second delete of the same key returns false because the key is gone.
  EXPECT_FALSE(DeleteRegistryKey("SOFTWARE\\A"));
}

}  // namespace
}  // namespace platform
