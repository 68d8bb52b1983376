/*
 * Keeps an in-process table of drive letters, each with a device target and drive type, seeded
 * with C: as a fixed drive on \Device\HarddiskVolume1. The table is built on first use, and every
 * function that reads or changes it holds its mutex. Lookups accept "X:" or "X:\" text and fold a
 * lower-case letter to upper case. Roots come out in letter order because the map is sorted.
 */
#include "platform/drives.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

struct Drive {
  std::wstring target;
  DriveType type;
};

struct DriveTable {
  std::mutex mutex;
  std::map<wchar_t, Drive> drives;  // ordered: roots come out by letter
};

const wchar_t SYSTEM_DRIVE_TARGET[] = L"\\Device\\HarddiskVolume1";

// Clearing first drops any drives that tests mapped, so a reset leaves only the C: entry.
void SeedLocked(DriveTable& table) {
  table.drives.clear();
  table.drives[L'C'] = {SYSTEM_DRIVE_TARGET, DRIVE_FIXED};
}

DriveTable& Table() {
  static DriveTable* table = [] {
    auto* created = new DriveTable();  // never destroyed: used until exit
    SeedLocked(*created);
    return created;
  }();
  return *table;
}

// The letter of L"X:" or L"X:\\"; 0 if the text has neither form.
wchar_t DriveLetter(const std::wstring& text, bool withRoot) {
  size_t expected = withRoot ? 3 : 2;
  // For example, L"c:\" with withRoot gives L'C', while L"C:" with withRoot gives 0 because its
  // size is 2, not 3.
  if (text.size() != expected || text[1] != L':' || (withRoot && text[2] != L'\\')) return 0;
  return text[0] >= L'a' && text[0] <= L'z' ? text[0] - L'a' + L'A' : text[0];
}

}  // namespace

std::vector<std::wstring> LogicalDriveRoots() {
  DriveTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::vector<std::wstring> roots;
  for (const auto& entry : table.drives) roots.push_back(std::wstring{entry.first, L':', L'\\'});
  return roots;
}

bool QueryDosDeviceTarget(const std::wstring& drive, std::wstring* target) {
  DriveTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.drives.find(DriveLetter(drive, false));
  if (found == table.drives.end()) return false;
  *target = found->second.target;
  return true;
}

DriveType GetDriveType(const std::wstring& root) {
  DriveTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.drives.find(DriveLetter(root, true));
  return found == table.drives.end() ? DRIVE_UNKNOWN : found->second.type;
}

bool ResolveSymbolicLink(const std::wstring&, std::wstring*) { return false; }

void MapDriveForTesting(wchar_t letter, const std::wstring& target, DriveType type) {
  DriveTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The letter is stored as given, without the upper-casing that lookups apply.
  table.drives[letter] = {target, type};
}

void ResetDrivesForTesting() {
  DriveTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  SeedLocked(table);
}

}  // namespace platform
