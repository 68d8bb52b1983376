/*
 * One process-wide map from driver endpoint id to process name; each method is a bare std::map
 * operation with no lock, so callers must keep to the class's single-worker rule.
 */
#include "proxy/process.h"

namespace proxy {

const std::shared_ptr<Process>& Process::Table() {
  static const auto* table = new std::shared_ptr<Process>(std::make_shared<Process>());
  return *table;
}

void Process::Add(pfapi::EndpointId id, const std::string& name) {
  names_.emplace(id, name);
}

void Process::Remove(pfapi::EndpointId id) {
  names_.erase(id);
}

std::string Process::NameOf(pfapi::EndpointId id) const {
  auto it = names_.find(id);
  return it == names_.end() ? std::string() : it->second;
}

void Process::Clear() {
  names_.clear();
}

size_t Process::Size() const {
  return names_.size();
}

}  // namespace proxy
