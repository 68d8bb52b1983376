/*
 * Emulates the registry as one process-wide map from a normalised key path to that key's values,
 * keyed by lower-cased name, guarded by a single mutex and seeded on first use. Every entry point
 * normalises the path or name it is given, so case and stray backslashes do not matter. Keys are
 * flat map entries: parents exist because creation inserts every prefix. Subkey listing relies on
 * sort order to find descendants as a run starting at the key plus a backslash. RegistryKey holds
 * only its normalised path, so it works again after ResetRegistry if that path is seeded again.
 */
#include "platform/registry.h"

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace platform {
namespace {

using Values = std::map<std::string, RegistryValue>;

struct Hive {
  std::mutex mutex;
  std::map<std::string, Values> keys;  // normalised path -> values
};

std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Lower case, no leading, trailing or doubled separators.
std::string Normalise(const std::string& path) {
  std::string normal;
  for (char c : Lower(path)) {
    if (c == '\\' && (normal.empty() || normal.back() == '\\')) continue;
    normal.push_back(c);
  }
  if (!normal.empty() && normal.back() == '\\') normal.pop_back();
  return normal;
}

void CreateLocked(Hive& hive, const std::string& normal) {
  // Inserts each prefix that ends before a backslash, so creating a\b\c also makes a and a\b;
  // operator[] leaves existing keys and their values untouched.
  for (size_t end = normal.find('\\'); end != std::string::npos; end = normal.find('\\', end + 1)) {
    hive.keys[normal.substr(0, end)];
  }
  hive.keys[normal];
}

RegistryValue Dword(uint32_t value) {
  RegistryValue dword{REG_DWORD, std::vector<unsigned char>(sizeof value)};
  std::memcpy(dword.data.data(), &value, sizeof value);
  return dword;
}

void SeedLocked(Hive& hive) {
  hive.keys.clear();
  CreateLocked(hive, Normalise("SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters"));
  CreateLocked(hive, Normalise("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"));
  CreateLocked(hive, Normalise(TDX_SERVICE_KEY));
  // The Tcpip key is made by operator[] alone; its parents already exist from the paths created
  // above.
  hive.keys[Normalise(TCPIP_SERVICE_KEY)][Lower("Tag")] = Dword(SEEDED_TCPIP_TAG);
  hive.keys[Normalise(TDX_SERVICE_KEY)][Lower("Tag")] = Dword(SEEDED_TDX_TAG);

  std::vector<uint32_t> tags = SeededGroupOrder();
  // The PNP_TDI value is a count word followed by the tags: with tags 1, 2, 3 it holds the words
  // 3, 1, 2, 3, which is 16 bytes.
  std::vector<uint32_t> words{static_cast<uint32_t>(tags.size())};
  words.insert(words.end(), tags.begin(), tags.end());
  RegistryValue list{REG_BINARY, std::vector<unsigned char>(words.size() * sizeof(uint32_t))};
  std::memcpy(list.data.data(), words.data(), list.data.size());
  CreateLocked(hive, Normalise(GROUP_ORDER_LIST_KEY));
  hive.keys[Normalise(GROUP_ORDER_LIST_KEY)][Lower("PNP_TDI")] = list;
}

Hive& TheHive() {
  static Hive* hive = [] {
    auto* created = new Hive();  // never destroyed: used until exit
    SeedLocked(*created);
    return created;
  }();
  return *hive;
}

}  // namespace

std::vector<uint32_t> SeededGroupOrder() { return {SEEDED_TCPIP_TAG, SEEDED_TDX_TAG, 3}; }

std::unique_ptr<RegistryKey> RegistryKey::Open(const std::string& path) {
  if (!RegistryKeyExists(path)) return nullptr;
  return std::unique_ptr<RegistryKey>(new RegistryKey(Normalise(path)));
}

bool RegistryKey::Read(const std::string& name, RegistryValue* value) const {
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  auto key = hive.keys.find(path_);
  if (key == hive.keys.end()) return false;
  auto found = key->second.find(Lower(name));
  if (found == key->second.end()) return false;
  *value = found->second;
  return true;
}

bool RegistryKey::ReadDword(const std::string& name, uint32_t* value) const {
  RegistryValue raw;
  // A value of another type or length fails rather than being reinterpreted.
  if (!Read(name, &raw) || raw.type != REG_DWORD || raw.data.size() != sizeof *value) return false;
  std::memcpy(value, raw.data.data(), sizeof *value);
  return true;
}

bool RegistryKey::WriteDword(const std::string& name, uint32_t value) {
  return Write(name, REG_DWORD, &value, sizeof value);
}

bool RegistryKey::WriteBinary(const std::string& name, const void* data, size_t length) {
  return Write(name, REG_BINARY, data, length);
}

bool RegistryKey::Write(const std::string& name, RegistryType type, const void* data,
                        size_t length) {
  // A null pointer is accepted only with length 0, which stores an empty value.
  if (length > 0 && data == nullptr) return false;
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  auto key = hive.keys.find(path_);
  if (key == hive.keys.end()) return false;
  RegistryValue& value = key->second[Lower(name)];
  value.type = type;
  const auto* bytes = static_cast<const unsigned char*>(data);
  value.data.assign(bytes, bytes + length);
  return true;
}

bool RegistryKeyExists(const std::string& path) {
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  return hive.keys.count(Normalise(path)) > 0;
}

bool CreateRegistryKey(const std::string& path) {
  std::string normal = Normalise(path);
  // A path that is empty or made only of backslashes normalises to empty and is refused, so the
  // root is never a key.
  if (normal.empty()) return false;
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  CreateLocked(hive, normal);
  return true;
}

bool DeleteRegistryKey(const std::string& path) {
  std::string normal = Normalise(path);
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  auto key = hive.keys.find(normal);
  if (key == hive.keys.end()) return false;
  // Deleting ...\tcpip removes ...\tcpip\parameters but keeps ...\tcpip6, which shares the text
  // but not the separator.
  const std::string below = normal + '\\';
  for (auto it = key; it != hive.keys.end();) {
    bool inside = it->first == normal || it->first.compare(0, below.size(), below) == 0;
    it = inside ? hive.keys.erase(it) : std::next(it);
  }
  return true;
}

std::vector<std::string> RegistrySubkeys(const std::string& path) {
  const std::string below = Normalise(path) + '\\';
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  std::vector<std::string> names;
  for (auto it = hive.keys.lower_bound(below); it != hive.keys.end(); ++it) {
    if (it->first.compare(0, below.size(), below) != 0) break;
    std::string rest = it->first.substr(below.size());
    // Only direct children count; deeper paths under the prefix are skipped, since each child has
    // its own entry.
    if (rest.find('\\') == std::string::npos) names.push_back(rest);
  }
  return names;
}

void ResetRegistry() {
  Hive& hive = TheHive();
  std::lock_guard<std::mutex> lock(hive.mutex);
  SeedLocked(hive);
}

}  // namespace platform
