#include "pfapi/drive_map.h"

#include "platform/drives.h"

namespace pfapi {
namespace {

// Room the system's queries have for a device target and a resolved link
// target; anything longer is not a usable entry.
constexpr size_t DEVICE_TARGET_MAX = 260;
constexpr size_t LINK_TARGET_MAX = 520 / sizeof(uint16_t);

// A prefix matches only up to a path separator or the end of the path, so
// that \Device\HarddiskVolume1 does not claim \Device\HarddiskVolume10\x.
bool MatchesPrefix(const std::wstring& path, const std::wstring& prefix) {
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == L'\\' || prefix.back() == L'\\';
}

}  // namespace

std::wstring DriveMap::Rewrite(const std::wstring& path) {
  std::wstring rewritten;
  if (Lookup(path, &rewritten)) return rewritten;
  Rebuild();
  if (Lookup(path, &rewritten)) return rewritten;
  return path;
}

bool DriveMap::Lookup(const std::wstring& path, std::wstring* rewritten) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (MatchesPrefix(path, entry.prefix)) {
      *rewritten = entry.drive + path.substr(entry.prefix.size());
      return true;
    }
  }
  return false;
}

void DriveMap::Rebuild() {
  std::vector<Entry> entries;
  for (const std::wstring& root : platform::LogicalDriveRoots()) {
    const std::wstring drive = root.substr(0, 2);
    std::wstring target;
    if (platform::QueryDosDeviceTarget(drive, &target) && !target.empty() &&
        target.size() < DEVICE_TARGET_MAX) {
      entries.push_back({target, drive});
    }
    platform::DriveType type = platform::GetDriveType(root);
    std::wstring resolved;
    if (type != platform::DRIVE_REMOTE && type != platform::DRIVE_CDROM && !target.empty() &&
        platform::ResolveSymbolicLink(target, &resolved) && !resolved.empty() &&
        resolved.size() < LINK_TARGET_MAX) {
      entries.push_back({resolved, drive});
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  entries_ = std::move(entries);
}

DriveMap& TheDriveMap() {
  static DriveMap map;
  return map;
}

}  // namespace pfapi
