// The emulated machine registry (the HKEY_LOCAL_MACHINE hive), in process.
//
// Keys are paths of backslash-separated names and, like value names, are
// matched without regard to case. Values are REG_DWORD or REG_BINARY. A key
// must exist to be opened; creating a key creates its parents. The registry
// starts with the keys a machine has for the driver registration's paths:
// the Tcpip and Tcpip6 parameters keys, the Tdx and Tcpip service keys with
// a "Tag", and the GroupOrderList key with a "PNP_TDI" list (u32 count, then
// count u32 tags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum RegistryType : uint32_t {
  REG_BINARY = 3,
  REG_DWORD = 4,
};

struct RegistryValue {
  RegistryType type = REG_BINARY;
  std::vector<unsigned char> data;
};

// The seeded contents.
constexpr char TCPIP_SERVICE_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip";
constexpr char TDX_SERVICE_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Tdx";
constexpr char GROUP_ORDER_LIST_KEY[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";
constexpr uint32_t SEEDED_TCPIP_TAG = 1;
constexpr uint32_t SEEDED_TDX_TAG = 2;
// The seeded PNP_TDI tags, after the count word.
std::vector<uint32_t> SeededGroupOrder();

// An open key. Reads and writes fail once the key has been deleted.
class RegistryKey {
 public:
  // Null if the key does not exist.
  static std::unique_ptr<RegistryKey> Open(const std::string& path);

  bool Read(const std::string& name, RegistryValue* value) const;
  // True only for a REG_DWORD of exactly 4 bytes.
  bool ReadDword(const std::string& name, uint32_t* value) const;
  bool WriteDword(const std::string& name, uint32_t value);
  bool WriteBinary(const std::string& name, const void* data, size_t length);

 private:
  explicit RegistryKey(std::string path) : path_(std::move(path)) {}
  bool Write(const std::string& name, RegistryType type, const void* data, size_t length);

  std::string path_;  // normalised
};

bool RegistryKeyExists(const std::string& path);
// Creates the key and any missing parents; true if it exists afterwards.
bool CreateRegistryKey(const std::string& path);
// Deletes the key and everything below it; false if it did not exist.
bool DeleteRegistryKey(const std::string& path);
// Names (lower case) of the keys directly below `path`, in sorted order.
std::vector<std::string> RegistrySubkeys(const std::string& path);
// Back to the seeded contents (for tests).
void ResetRegistry();

}  // namespace platform
