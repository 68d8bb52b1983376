#ifndef FILTER_STORE_H_
#define FILTER_STORE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/container.h"
#include "filter/dns.h"
#include "filter/process.h"
#include "util/address.h"

namespace filter {

// The containers that decide traffic, matched first-match in insertion order
// (no ranking between Ignore, Block and Redirect).
//
// The engine appends on its caller's thread while the proxy matches on the
// driver's handler worker and on the tunnel loop thread; every operation holds
// the store's lock for its whole duration, a match's callback included. The
// callbacks therefore must not call back into the store (the lock is not
// recursive): derive and append new containers after the match has returned.
class Store {
 public:
  template <typename T>
  using OnIgnore = std::function<void(const std::shared_ptr<Ignore<T>>&)>;
  template <typename T>
  using OnBlock = std::function<void(const std::shared_ptr<Block<T>>&)>;
  template <typename T>
  using OnRedirect = std::function<void(const std::shared_ptr<Redirect<T>>&)>;

  // The process-wide store, created during static initialisation.
  static const std::shared_ptr<Store>& Instance();

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // An empty container is not appended.
  void AddDns(std::shared_ptr<Container<Dns>> container);
  void AddProcess(std::shared_ptr<Container<Process>> container);
  void Clear();

  // `name` is lower-cased here. On a match, the callback of the container's
  // kind runs under the lock (an empty callback is skipped); the matched
  // container is returned, or an empty one.
  std::shared_ptr<Container<Dns>> MatchDns(const std::string& name, const OnIgnore<Dns>& on_ignore,
                                           const OnBlock<Dns>& on_block, const OnRedirect<Dns>& on_redirect);
  // `remote` is the remote endpoint; `process_name` is lower-cased here.
  std::shared_ptr<Container<Process>> MatchProcess(const std::string& process_name, const util::Address& remote,
                                                   const OnIgnore<Process>& on_ignore,
                                                   const OnBlock<Process>& on_block,
                                                   const OnRedirect<Process>& on_redirect);

 private:
  // An address of one family: 4 or 16 bytes, the rest zero.
  struct HostKey {
    uint8_t length = 0;
    uint8_t bytes[16] = {};
    bool operator==(const HostKey& other) const;
  };
  struct HostKeyHash {
    size_t operator()(const HostKey& key) const;
  };

  static constexpr size_t kNoPosition = static_cast<size_t>(-1);

  void IndexProcess(size_t position, const Process& filter);
  // The position of the first container that matches, or kNoPosition.
  size_t FindProcess(const std::string& lower_name, const util::Address& remote) const;
  // The earliest indexed container that holds `remote`, or kNoPosition.
  size_t FindHost(const util::Address& remote) const;
  size_t FindHost(size_t length, const uint8_t* bytes) const;

  std::mutex lock_;
  std::vector<std::shared_ptr<Container<Dns>>> dns_;
  std::vector<std::shared_ptr<Container<Process>>> processes_;
  // Every redirected DNS answer appends single-address containers that are
  // never expired, so a plain scan would slow each decision as browsing goes
  // on. Containers that hold only single addresses (no names, no ports) are
  // found by address instead; the rest are scanned, in order, up to the first
  // position the index answers with, which keeps the first match.
  std::unordered_map<HostKey, size_t, HostKeyHash> hosts_;
  std::vector<size_t> scanned_;
  // Position of the first indexed container: a scanned container before it
  // that matches needs no look-up (the presets' catch-all comes first).
  size_t first_host_ = kNoPosition;
};

}  // namespace filter

#endif  // FILTER_STORE_H_
