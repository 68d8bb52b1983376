/*
 * A mutex-guarded map from port to redirect record; Put fills it and Take drains it, so each
 * record is handed out at most once.
 */
#include "proxy/request.h"

namespace proxy {

const std::shared_ptr<Request>& Request::Table() {
  // Never destroyed: driver and tunnel threads may still run while a fatal
  // exit runs the static destructors.
  static const auto* table = new std::shared_ptr<Request>(std::make_shared<Request>());
  return *table;
}

void Request::Put(uint16_t port, std::shared_ptr<util::Address> server,
                  std::shared_ptr<util::Address> destination) {
  // The record is built before the lock is taken, so the lock covers only the map update.
  auto record = std::make_unique<RedirectRecord>();
  record->server = std::move(server);
  record->destination = std::move(destination);
  std::lock_guard<std::mutex> guard(lock_);
  records_[port] = std::move(record);
}

std::unique_ptr<RedirectRecord> Request::Take(uint16_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = records_.find(port);
  if (it == records_.end()) {
    return nullptr;
  }
  // Ownership moves to the caller before the entry is erased; a second Take for the same port
  // returns empty.
  auto record = std::move(it->second);
  records_.erase(it);
  return record;
}

void Request::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  records_.clear();
}

size_t Request::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.size();
}

}  // namespace proxy
