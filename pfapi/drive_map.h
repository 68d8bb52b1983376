// Rewrites kernel device paths ("\Device\HarddiskVolume1\usr\bin\curl") into
// drive-letter paths ("C:\usr\bin\curl") with a map of device prefixes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pfapi {

class DriveMap {
 public:
  // The path with its device prefix replaced by the drive; on a miss the map
  // is rebuilt once and looked up again; a path still unmatched is returned
  // unchanged.
  std::wstring Rewrite(const std::wstring& path);

  // Reads the logical drives and their device targets afresh.
  void Rebuild();

 private:
  struct Entry {
    std::wstring prefix;  // device target, e.g. \Device\HarddiskVolume1
    std::wstring drive;   // e.g. C:
  };

  bool Lookup(const std::wstring& path, std::wstring* rewritten);

  std::mutex mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

// The process-wide map used by GetProcessPath.
DriveMap& TheDriveMap();

}  // namespace pfapi
