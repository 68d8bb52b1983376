#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kuvo/client/client.h"

namespace filter {
class Store;
}
namespace util {
class Address;
}

namespace proxy {

class Request;

// Owns the tunnel client and closes the proxy's loops through its callbacks:
// accepted connections find their destination in the request table, datagrams
// that come back are injected into their socket, and the addresses of
// redirected DNS answers are learned as process containers.
// There is one Pipe per process: the client's callbacks carry no context.
class Pipe {
 public:
  // Initialisation failures end the process inside the tunnel client; code is 0.
  static std::shared_ptr<Pipe> Create(std::shared_ptr<filter::Store> store,
                                      std::shared_ptr<Request> requests, int32_t& code);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // 0, or 1 with "Unable to run kuvo: %s" in error.
  int32_t Run(std::string& error);
  void Stop();

  // The listeners' bound addresses (127.0.0.1 and ::1 with their ports).
  std::shared_ptr<util::Address> Listener4Address();
  std::shared_ptr<util::Address> Listener6Address();

  kuvo_client_t* Client() { return &client_; }

 private:
  Pipe() = default;
  kuvo_client_t client_{};
};

}  // namespace proxy
