/*
 * Sets two TCP/IP registry values and opens the driver's control device, registering and starting
 * its service when the first open fails. Each registration ends in FixGroupOrder, which reads the
 * PNP_TDI entry of the group order list as a count word followed by service tags, gives the driver
 * a tag if it has none and moves that tag right after the Tdx or Tcpip tag. Before 6.2, a device
 * that does not answer the check call gets a further pass: the tag is cleared when no listed
 * filter driver exists, else placed if it is zero. The registry is the only shared state, and a
 * key or value that cannot be opened or read ends that step silently.
 */
#include "pfapi/registration.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/system_version.h"
#include "pfapi/records.h"

namespace pfapi {
namespace {

// With the C escapes removed this reads \\.\CtrlPF, 10 characters, and the driver name is appended
// to it.
constexpr char CONTROL_DEVICE_PATH_PREFIX[] = "\\\\.\\CtrlPF";
constexpr size_t DEVICE_PATH_MAX = 260;
constexpr char OTHER_FILTER_DRIVERS[][10] = {"nisdrv", "360netmon", "symnets"};
// Tried in this order, so Tdx's tag is used whenever its key exists and holds one.
constexpr char REFERENCE_DRIVERS[][6] = {"Tdx", "Tcpip"};
constexpr uint32_t CHECK_OUTPUT_SIZE = 4;

using platform::RegistryKey;

std::unique_ptr<RegistryKey> OpenServiceKey(const std::string& name) {
  return RegistryKey::Open(platform::ServiceKeyPath(name));
}

std::unique_ptr<platform::DeviceClient> OpenDevice(const std::string& path) {
  int error = 0;
  return platform::DeviceClient::Open(path, &error);
}

// Systems from 6.2 on load the driver where it belongs without help.
bool LoadOrderIsAutomatic() {
  platform::SystemVersion version = platform::GetSystemVersion();
  // 6.1 gives false, while 6.2 and 10.0 give true.
  return version.major > 6 || (version.major == 6 && version.minor >= 2);
}

bool DriverAnswersCheck(platform::DeviceClient& device) {
  unsigned char output[CHECK_OUTPUT_SIZE];
  uint32_t length = 0;
  // Answering needs both a successful call and at least one byte of output, so an empty reply
  // counts as no answer.
  return device.Control(IOCTL_CHECK_DRIVER, nullptr, 0, output, sizeof output, &length) == 0 &&
         length != 0;
}

// On older systems another network filter driver changes where ours must
// load; without one, the driver's tag is cleared instead.
void SettleOlderSystemLoadOrder(const std::string& name) {
  // True when any listed service has a key, whether or not that service is running.
  bool otherDriver = std::any_of(std::begin(OTHER_FILTER_DRIVERS), std::end(OTHER_FILTER_DRIVERS),
                                 [](const char* other) {
                                   return platform::RegistryKeyExists(platform::ServiceKeyPath(other));
                                 });
  auto key = OpenServiceKey(name);
  if (!key) return;
  if (!otherDriver) {
    // With none of them present, the tag is reset to 0 and the group list is left untouched.
    key->WriteDword("Tag", 0);
    return;
  }
  uint32_t tag;
  // Only a missing tag is handled here; FixGroupOrder then assigns one and places it.
  if (key->ReadDword("Tag", &tag) && tag == 0) FixGroupOrder(name.c_str());
}

bool ReadReferenceTag(uint32_t* tag) {
  for (const char* reference : REFERENCE_DRIVERS) {
    auto key = OpenServiceKey(reference);
    // A key without a readable Tag falls through to the next reference.
    if (key && key->ReadDword("Tag", tag)) return true;
  }
  return false;
}

// Position of `tag` among the entries (words 1..n-1), or 0 for none.
size_t FindEntry(const std::vector<uint32_t>& words, uint32_t tag) {
  // Starting at begin()+1 keeps the count word from matching a tag that happens to equal the
  // count.
  auto found = std::find(words.begin() + 1, words.end(), tag);
  return found == words.end() ? 0 : static_cast<size_t>(found - words.begin());
}

// Places the driver's tag right after the reference entry. `words` is the
// whole value: the count word, then the entries. False: leave the value as
// it is.
bool ReorderGroup(std::vector<uint32_t>& words, uint32_t driverTag, bool haveReference,
                  uint32_t referenceTag) {
  size_t driver = FindEntry(words, driverTag);
  // A reference tag of 0 is treated as absent, the same as a failed read.
  size_t reference = haveReference && referenceTag != 0 ? FindEntry(words, referenceTag) : 0;
  // When neither tag is listed, the driver goes to the end of the list.
  if (driver == 0 && reference == 0) {
    words.push_back(driverTag);
  } else if (driver == 0) {
    // Only the reference is listed, so the driver is inserted right after it. For example, {2,5,9}
    // with reference 5 and driver 7 becomes {3,5,7,9} once the count is updated.
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(reference) + 1, driverTag);
  } else if (reference != 0) {
    // A driver ahead of the reference or already right after it keeps its place, and false stops
    // the registry write.
    if (driver < reference || driver == reference + 1) return false;
    // The driver sits later than the reference, so erasing it first leaves the reference index
    // valid. For example, {3,5,9,7} with reference 5 and driver 7: erase index 3, insert at 2,
    // giving {3,5,7,9}.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(driver));
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(reference) + 1, driverTag);
  }
  // Recomputed on every path that returns true, including a listed driver with no reference, where
  // the list is written back unchanged.
  words[0] = static_cast<uint32_t>(words.size() - 1);
  return true;
}

}  // namespace

bool ApplyNetworkSettings() {
  if (auto key = RegistryKey::Open(TCPIP6_PARAMETERS_KEY)) {
    uint32_t components = 0;
    platform::RegistryValue value;
    // A value wider than a DWORD cannot be read into one: start from 0.
    if (key->Read("DisabledComponents", &value) && value.data.size() <= sizeof components) {
      // A shorter value fills only the first bytes of components; the rest stay 0.
      std::memcpy(&components, value.data.data(), value.data.size());
    }
    // The OR keeps every other component bit that was already set.
    key->WriteDword("DisabledComponents", components | DISABLED_COMPONENTS_BIT);
  }
  if (auto key = RegistryKey::Open(TCPIP_PARAMETERS_KEY)) key->WriteDword("DisableTaskOffload", 1);
  return true;
}

std::unique_ptr<platform::DeviceClient> OpenControlDevice(const char* driverName) {
  // A null name becomes empty, so the path is the bare prefix.
  const std::string name = driverName != nullptr ? driverName : "";
  const std::string path = CONTROL_DEVICE_PATH_PREFIX + name;
  // A name longer than 250 characters makes the path exceed 260, and null is returned without
  // touching the service.
  if (path.size() > DEVICE_PATH_MAX) return nullptr;

  auto device = OpenDevice(path);
  if (!device) {
    // Registration also starts the service and fixes its group order before the second open.
    RegisterDriverService(name.c_str());
    device = OpenDevice(path);
  }
  // From 6.2 on, the device is returned as it was opened, even when it is null.
  if (LoadOrderIsAutomatic()) return device;
  // A driver that answers the check needs no load-order change.
  if (device && DriverAnswersCheck(*device)) return device;
  // Also reached with a null device; the registry is adjusted and that null result is returned.
  SettleOlderSystemLoadOrder(name);
  return device;
}

int RegisterDriverService(const char* driverName) {
  const std::string name = driverName != nullptr ? driverName : "";
  platform::DriverServiceConfig config;
  config.name = name;
  config.displayName = name;
  config.binaryPath = "system32\\drivers\\" + name + ".sys";
  config.loadOrderGroup = DRIVER_GROUP;
  // A failed create is tolerated when the service already exists, so repeated starts still reach
  // StartDriverService.
  if (platform::CreateDriverService(config) != 0 && !platform::DriverServiceExists(name)) {
    // The order is fixed even when registration fails.
    FixGroupOrder(name.c_str());
    return -1;
  }
  int started = platform::StartDriverService(name);
  // Runs whatever the start result was.
  FixGroupOrder(name.c_str());
  return started == 0 ? 0 : -1;
}

void FixGroupOrder(const char* driverName) {
  const std::string name = driverName != nullptr ? driverName : "";
  auto serviceKey = OpenServiceKey(name);
  uint32_t driverTag;
  // With no service key or no Tag value there is nothing to place.
  if (!serviceKey || !serviceKey->ReadDword("Tag", &driverTag)) return;

  auto groupKey = RegistryKey::Open(platform::GROUP_ORDER_LIST_KEY);
  platform::RegistryValue value;
  // A value that cannot even hold its count word, or that ends inside a
  // word, is not a list we can edit safely.
  if (!groupKey || !groupKey->Read(DRIVER_GROUP, &value) || value.data.size() < sizeof(uint32_t) ||
      value.data.size() % sizeof(uint32_t) != 0) {
    return;
  }
  // For example, a 12-byte value becomes three words: the count and two tags.
  std::vector<uint32_t> words(value.data.size() / sizeof(uint32_t));
  std::memcpy(words.data(), value.data.data(), value.data.size());

  if (driverTag == 0) {
    // A new tag is one above the largest listed, so {2,4,11} gives 12 and an empty list gives 1.
    // It is written before the list is edited, so it persists even when the list is not rewritten.
    driverTag = 1 + (words.size() > 1 ? *std::max_element(words.begin() + 1, words.end()) : 0);
    serviceKey->WriteDword("Tag", driverTag);
  }
  uint32_t referenceTag = 0;
  bool haveReference = ReadReferenceTag(&referenceTag);
  // False means the driver is already in place, so the value is not rewritten.
  if (!ReorderGroup(words, driverTag, haveReference, referenceTag)) return;
  groupKey->WriteBinary(DRIVER_GROUP, words.data(), words.size() * sizeof(uint32_t));
}

}  // namespace pfapi
