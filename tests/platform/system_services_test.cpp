// The small stand-ins: drives, system version, tick count, last error.
#include <thread>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/last_error.h"
#include "platform/system_version.h"
#include "platform/tick_count.h"

namespace platform {
namespace {

TEST(DrivesTest, OneSystemDriveUnlessATestMapsAnother) {
  // Drive mappings persist within the process, so the test resets them first to start from the
  // single C: drive.
  ResetDrivesForTesting();
  EXPECT_EQ(std::vector<std::wstring>{L"C:\\"}, LogicalDriveRoots());
  std::wstring target;
  ASSERT_TRUE(QueryDosDeviceTarget(L"C:", &target));
  EXPECT_EQ(L"\\Device\\HarddiskVolume1", target);
  EXPECT_EQ(DRIVE_FIXED, GetDriveType(L"C:\\"));
  EXPECT_FALSE(QueryDosDeviceTarget(L"D:", &target));
  EXPECT_EQ(DRIVE_UNKNOWN, GetDriveType(L"D:\\"));
  // target still holds \Device\HarddiskVolume1, which is not a symbolic link, so resolution fails.
  EXPECT_FALSE(ResolveSymbolicLink(target, &target));

  MapDriveForTesting(L'E', L"\\Device\\CdRom0", DRIVE_CDROM);
  EXPECT_EQ((std::vector<std::wstring>{L"C:\\", L"E:\\"}), LogicalDriveRoots());
  // The drive letter is matched regardless of case.
  EXPECT_EQ(DRIVE_CDROM, GetDriveType(L"e:\\"));
  ResetDrivesForTesting();
  EXPECT_EQ(1u, LogicalDriveRoots().size());
}

TEST(SystemVersionTest, ReportsTenUnlessSet) {
  EXPECT_EQ(10u, GetSystemVersion().major);
  EXPECT_EQ(0u, GetSystemVersion().minor);
  SetSystemVersion({6, 1});
  EXPECT_EQ(6u, GetSystemVersion().major);
  EXPECT_EQ(1u, GetSystemVersion().minor);
  // The version setting persists, so it is restored to 10.0 for the tests that follow.
  SetSystemVersion({10, 0});
}

TEST(TickCountTest, FollowsTheMonotonicClockInMilliseconds) {
  uint32_t before = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t elapsed = TickCount() - before;  // unsigned: correct across a wrap
  // Elapsed time is at least the 20 ms slept, since the count comes from a monotonic clock.
  EXPECT_GE(elapsed, 20u);
}

TEST(LastErrorTest, IsKeptPerThread) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  // seen starts at 1, so reading 0 proves the new thread saw its own, unset error.
  uint32_t seen = 1;
  std::thread([&] { seen = LastError(); }).join();
  EXPECT_EQ(0u, seen);
  // ERROR_NOT_ENOUGH_MEMORY compares equal to 8, and this thread's value is unchanged by the other
  // thread.
  EXPECT_EQ(8u, LastError());
}

}  // namespace
}  // namespace platform
