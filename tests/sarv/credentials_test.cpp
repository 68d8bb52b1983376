/*
 * Checks the sarv credential record loader: by default it returns an embedded record equal to the
 * deployment file, and a record installed with sarv_credentials_install replaces it until
 * sarv_credentials_reset. TearDown resets every time, so an installed record never carries over
 * into another test.
 */
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "kuvo/sarv/credentials.h"

namespace {

class StoredCredentialsTest : public ::testing::Test {
 protected:
  void TearDown() override { sarv_credentials_reset(); }
};

TEST_F(StoredCredentialsTest, EmbeddedRecordIsTheDeploymentFile) {
  std::ifstream file(TARNVALE_CREDENTIALS_FILE, std::ios::binary);
  std::vector<uint8_t> stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file is 192 bytes, while reading and loading both return 184.
  ASSERT_EQ(192u, stored.size());
  sarv_credentials expected, loaded;
  ASSERT_EQ(184, sarv_credentials_read(stored.data(), stored.size(), &expected));
  ASSERT_EQ(184, sarv_credentials_load(&loaded));
  EXPECT_EQ(0, std::memcmp(&expected, &loaded, sizeof(loaded)));
}

TEST_F(StoredCredentialsTest, InstalledRecordReplacesEmbeddedUntilReset) {
  sarv_credentials embedded, loaded;
  ASSERT_EQ(184, sarv_credentials_load(&embedded));

  uint8_t other[192];
  std::memset(other, 0x5A, sizeof(other));
  sarv_credentials_install(other, sizeof(other));
  ASSERT_EQ(184, sarv_credentials_load(&loaded));
  // The last byte of k comes from the installed 0x5A bytes, not from the embedded record.
  EXPECT_EQ(0x5A, loaded.k[31]);

  // 100 bytes is too short for a record, so loading fails with SARV_ENOBUFS rather than falling
  // back to the embedded one.
  sarv_credentials_install(other, 100);
  EXPECT_EQ(SARV_ENOBUFS, sarv_credentials_load(&loaded));

  sarv_credentials_reset();
  ASSERT_EQ(184, sarv_credentials_load(&loaded));
  EXPECT_EQ(0, std::memcmp(&embedded, &loaded, sizeof(loaded)));
}

}  // namespace
