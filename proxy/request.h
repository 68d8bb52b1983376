#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace util {
class Address;
}

namespace proxy {

// Where a redirected TCP connection was going: the tunnel server that carries
// it and the destination the application asked for.
struct RedirectRecord {
  std::shared_ptr<util::Address> server;
  std::shared_ptr<util::Address> destination;
};

// Redirected TCP connections waiting for the tunnel client's listener, keyed by
// the connection's local port in network byte order. The packet handler puts a
// record when it rewrites a connect request; the pipe takes it when the
// listener accepts the connection, whose peer port is that same local port.
// Lock order: the filter store's lock, when held, comes before this one.
class Request {
 public:
  // The process-wide table; it outlives every thread that uses it.
  static const std::shared_ptr<Request>& Table();

  // Replaces any record already held for the port.
  void Put(uint16_t port, std::shared_ptr<util::Address> server,
           std::shared_ptr<util::Address> destination);
  // Removes and returns the port's record; empty when there is none.
  std::unique_ptr<RedirectRecord> Take(uint16_t port);
  void Clear();
  size_t Size();

 private:
  std::mutex lock_;
  std::map<uint16_t, std::unique_ptr<RedirectRecord>> records_;
};

}  // namespace proxy
