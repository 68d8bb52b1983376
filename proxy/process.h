#pragma once

#include <map>
#include <memory>
#include <string>

#include "pfapi/records.h"

namespace proxy {

// The process name of each UDP socket the driver reported open, so that a
// datagram is matched without asking the driver for a path every time.
// No lock of its own: while the driver runs, its single handler worker is the
// only user; the packet teardown empties it only after the driver has stopped.
class Process {
 public:
  // The process-wide table; it outlives every thread that uses it.
  static const std::shared_ptr<Process>& Table();

  // An id already recorded keeps its first name.
  void Add(pfapi::EndpointId id, const std::string& name);
  void Remove(pfapi::EndpointId id);
  // Empty text when the id is not recorded.
  std::string NameOf(pfapi::EndpointId id) const;
  void Clear();
  size_t Size() const;

 private:
  std::map<pfapi::EndpointId, std::string> names_;
};

}  // namespace proxy
