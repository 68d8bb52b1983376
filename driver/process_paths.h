// Process image paths as the driver reports them: the kernel form
// "\Device\HarddiskVolume1\..." in UTF-16LE. Real processes are read from
// /proc; simulated processes are the paths simulation clients claimed, each
// with a synthetic process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace driver {

// Synthetic ids start above any Linux pid (pid_max is at most 2^22), so a
// claimed path can never shadow a real process.
constexpr uint32_t FIRST_SYNTHETIC_PROCESS_ID = 0x40000000;
constexpr size_t MAX_SIMULATED_PROCESSES = 4096;

// The kernel form of a path: a Linux path "/usr/bin/curl" and a drive path
// "C:\x" both map onto the one volume behind drive C:; any other text is
// reported as given.
std::string KernelPath(const std::string& path);

// UTF-8 to UTF-16LE bytes with a terminating zero. Bytes that are not valid
// UTF-8 become U+FFFD, so any path, whatever its bytes, can be reported.
std::vector<unsigned char> EncodeUtf16Le(const std::string& utf8);

// The executable of a running process, from /proc/<pid>/exe.
bool ReadProcessExecutable(uint32_t processId, std::string* path);

class ProcessPaths {
 public:
  // Records a simulation client's process. With processId 0, the path gets a
  // synthetic id (the same one every time for the same path); otherwise the
  // path is recorded for that id. *assigned is the id to use. False when the
  // table is full.
  bool Claim(uint32_t processId, const std::string& path, uint32_t* assigned);

  // The path of a process: a claimed one first, else the real executable.
  bool Lookup(uint32_t processId, std::string* path) const;

 private:
  std::map<std::string, uint32_t> synthetic_;
  std::map<uint32_t, std::string> paths_;
  uint32_t nextSynthetic_ = FIRST_SYNTHETIC_PROCESS_ID;
};

}  // namespace driver
