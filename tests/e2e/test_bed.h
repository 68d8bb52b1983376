#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/sim_client.h"
#include "tests/e2e/child_process.h"

namespace e2e {

// A driver process of the test's own, under its own name, with a client of
// its simulation port. Its destructor ends the driver.
struct DriverProcess {
  explicit DriverProcess(const std::string& name);
  std::string name;
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<driver::SimClient> sim;
};

// A reference tunnel server; `listen` may use port 0. `endpoint` is the
// "IP:PORT" it bound.
struct ServerProcess {
  ServerProcess(const std::string& listen, const std::vector<std::string>& options);
  std::unique_ptr<ChildProcess> process;
  std::string endpoint;
};

// A driver name no other test process uses at the same time.
std::string UniqueDriverName(const std::string& prefix);

// A one-question DNS query (recursion desired) for name and type.
std::string DnsQuery(uint16_t id, const std::string& name, uint16_t type);

}  // namespace e2e
