// The logical drives and their device targets, as the rewriting of kernel
// device paths into drive-letter paths asks for them.
//
// Linux has one logical drive here, "C:\", whose DOS device target is
// \Device\HarddiskVolume1: the driver reports every executable path under
// that device. Object-manager symbolic links do not exist, so resolving one
// never succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum DriveType : uint32_t {
  DRIVE_UNKNOWN = 0,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
};

// Roots such as L"C:\\", in drive-letter order.
std::vector<std::wstring> LogicalDriveRoots();

// The DOS device target of a drive such as L"C:"; false for an unknown drive.
bool QueryDosDeviceTarget(const std::wstring& drive, std::wstring* target);

// DRIVE_UNKNOWN for a root that is not a logical drive.
DriveType GetDriveType(const std::wstring& root);

// Always false: there are no object-manager symbolic-link services here.
bool ResolveSymbolicLink(const std::wstring& target, std::wstring* resolved);

// Tests map another drive (for example after a path map was built) and go
// back to the single C: drive.
void MapDriveForTesting(wchar_t letter, const std::wstring& target, DriveType type);
void ResetDrivesForTesting();

}  // namespace platform
