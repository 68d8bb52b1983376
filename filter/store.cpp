/*
 * Holds the DNS and process containers in insertion order and returns the first one that matches.
 * Process containers made only of single addresses go into a hash index by address, and all others
 * into a list of scanned positions. FindProcess merges the two lists so that the first match still
 * wins. Public operations take lock_, and the private helpers rely on it being held.
 */
#include "filter/store.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/logging.h"

namespace filter {

namespace {

// Dispatches on the container's own kind rather than on its filter's action,
// so a container can never be viewed as a kind it is not.
template <typename T>
void Dispatch(const std::shared_ptr<Container<T>>& container, const Store::OnIgnore<T>& on_ignore,
              const Store::OnBlock<T>& on_block, const Store::OnRedirect<T>& on_redirect) {
  if (auto redirect = std::dynamic_pointer_cast<Redirect<T>>(container)) {
    if (on_redirect) {
      on_redirect(redirect);
    }
  } else if (auto block = std::dynamic_pointer_cast<Block<T>>(container)) {
    if (on_block) {
      on_block(block);
    }
  } else if (auto ignore = std::dynamic_pointer_cast<Ignore<T>>(container)) {
    if (on_ignore) {
      on_ignore(ignore);
    }
  }
}

constexpr uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Whether every range of the filter holds one address and nothing else narrows it.
bool HoldsOnlySingleAddresses(const Process& filter) {
  // With no ranges the filter matches every address, so it has to be scanned, not indexed.
  if (!filter.names().empty() || !filter.ports().empty() || filter.ranges().empty()) {
    return false;
  }
  uint8_t bytes[16];
  for (const auto& range : filter.ranges()) {
    // The code treats a 0 from SingleAddress as a range wider than one address; otherwise the
    // result is the key length.
    if (range->SingleAddress(bytes) == 0) {
      return false;
    }
  }
  return true;
}

// Forces creation during static initialisation; Instance() itself stays safe
// to call from other translation units' initialisers.
[[maybe_unused]] const bool kStoreCreated = (Store::Instance(), true);

}  // namespace

const std::shared_ptr<Store>& Store::Instance() {
  static const std::shared_ptr<Store> instance = std::make_shared<Store>();
  return instance;
}

bool Store::HostKey::operator==(const HostKey& other) const {
  // Comparing all 16 bytes works only because the bytes past length are zero in every key built
  // here.
  return length == other.length && std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}

size_t Store::HostKeyHash::operator()(const HostKey& key) const {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.bytes), key.length));
}

void Store::IndexProcess(size_t position, const Process& filter) {
  if (!HoldsOnlySingleAddresses(filter)) {
    scanned_.push_back(position);
    return;
  }
  for (const auto& range : filter.ranges()) {
    HostKey key;
    key.length = static_cast<uint8_t>(range->SingleAddress(key.bytes));
    // An earlier container for the same address keeps it.
    hosts_.emplace(key, position);
  }
  // Positions only grow, so only the first indexed container changes first_host_.
  first_host_ = std::min(first_host_, position);
}

size_t Store::FindHost(size_t length, const uint8_t* bytes) const {
  HostKey key;
  key.length = static_cast<uint8_t>(length);
  std::memcpy(key.bytes, bytes, length);
  const auto found = hosts_.find(key);
  return found == hosts_.end() ? kNoPosition : found->second;
}

size_t Store::FindProcess(const std::string& lower_name, const util::Address& remote) const {
  size_t bound = kNoPosition;
  bool looked_up = false;
  // Example: scanned_ is {0, 5}, address A is indexed at 2 and first_host_ is 2. For A, position 0
  // is tried. At 5 the look-up gives bound 2, so 5 > 2 breaks the loop and 2 is returned. For an
  // unindexed address the bound stays kNoPosition and 5 is tried.
  for (size_t position : scanned_) {
    // No indexed container can come before first_host_, so the hash look-up waits until the scan
    // passes it and may be skipped entirely.
    if (!looked_up && position > first_host_) {
      bound = FindHost(remote);
      looked_up = true;
    }
    if (position > bound) {
      break;
    }
    if (processes_[position]->filter()->Matches(lower_name, remote)) {
      return position;
    }
  }
  // If no scanned position lay past first_host_, the index has not been asked yet.
  return looked_up ? bound : FindHost(remote);
}

// Mirrors query::Cidr::Contains: an IPv4 range also holds the IPv4-mapped form.
size_t Store::FindHost(const util::Address& remote) const {
  if (hosts_.empty()) {
    return kNoPosition;
  }
  const uint8_t* bytes = remote.AddressBytes();
  if (remote.Family() == AF_INET) {
    return FindHost(4, bytes);
  }
  if (remote.Family() != AF_INET6) {
    return kNoPosition;
  }
  const size_t exact = FindHost(16, bytes);
  // Not in the ::ffff:0:0/96 IPv4-mapped form, so only the 16-byte key can match.
  if (std::memcmp(bytes, kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix)) != 0) {
    return exact;
  }
  // kNoPosition is the largest size_t, so min picks whichever form was indexed earlier, or
  // kNoPosition when neither was.
  return std::min(exact, FindHost(4, bytes + sizeof(kIPv4MappedPrefix)));
}

void Store::AddDns(std::shared_ptr<Container<Dns>> container) {
  if (!container) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  dns_.push_back(std::move(container));
}

void Store::AddProcess(std::shared_ptr<Container<Process>> container) {
  if (!container) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Indexed before the push so that position equals the container's index in processes_.
  IndexProcess(processes_.size(), *container->filter());
  processes_.push_back(std::move(container));
}

void Store::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  dns_.clear();
  processes_.clear();
  hosts_.clear();
  scanned_.clear();
  first_host_ = kNoPosition;
}

std::shared_ptr<Container<Dns>> Store::MatchDns(const std::string& name, const OnIgnore<Dns>& on_ignore,
                                                const OnBlock<Dns>& on_block,
                                                const OnRedirect<Dns>& on_redirect) {
  const std::string lower_name = util::ToLower(name);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& container : dns_) {
    if (container->filter()->Matches(lower_name)) {
      Dispatch(container, on_ignore, on_block, on_redirect);
      return container;
    }
  }
  return nullptr;
}

std::shared_ptr<Container<Process>> Store::MatchProcess(const std::string& process_name,
                                                        const util::Address& remote,
                                                        const OnIgnore<Process>& on_ignore,
                                                        const OnBlock<Process>& on_block,
                                                        const OnRedirect<Process>& on_redirect) {
  const std::string lower_name = util::ToLower(process_name);
  std::lock_guard<std::mutex> guard(lock_);
  const size_t matched = FindProcess(lower_name, remote);
  if (matched == kNoPosition) {
    return nullptr;
  }
  const auto& container = processes_[matched];
  Dispatch(container, on_ignore, on_block, on_redirect);
  return container;
}

}  // namespace filter
