/*
 * Starts the driver and the tunnel server as child processes for the end-to-end tests, and builds
 * DNS queries. DriverProcess polls until the driver's simulation port opens and refuses a driver
 * that already has a client. ServerProcess waits for its listening line and takes the endpoint
 * from its output.
 */
#include "tests/e2e/test_bed.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace e2e {

DriverProcess::DriverProcess(const std::string& driver_name) : name(driver_name) {
  process = std::make_unique<ChildProcess>(std::vector<std::string>{TARNVALE_DRIVER_PATH, name},
                                           false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int error = 0;
  // Retries every 20 ms for up to 10 s; the exception carries the driver's output.
  while (!(sim = driver::SimClient::Connect(name, &error))) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the driver's simulation port did not open: " + process->Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A driver of the same name that some other program holds is not ours.
  driver::SimStatus status{};
  // A nonzero client id means some other program already holds this driver name.
  if (sim->Status(&status) != 0 || status.clientProcessId != 0) {
    throw std::runtime_error("the driver name " + name + " is in use by another process");
  }
}

ServerProcess::ServerProcess(const std::string& listen, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {TARNVALE_SERVER_PATH, "--credentials",
                                   TARNVALE_CREDENTIALS_PATH, "--listen", listen};
  argv.insert(argv.end(), options.begin(), options.end());
  process = std::make_unique<ChildProcess>(argv, false);
  // Waiting for "listening " and then a newline makes sure the whole line is in Output before
  // ListeningEndpoint parses it.
  if (!process->WaitForOutput("listening ") || !process->WaitForOutput("\n")) {
    throw std::runtime_error("the tunnel server did not start: " + process->Output());
  }
  endpoint = ListeningEndpoint(process->Output());
}

std::string UniqueDriverName(const std::string& prefix) {
  return prefix + std::to_string(getpid());
}

std::string DnsQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::string query;
  auto put16 = [&](uint16_t value) {
    query.push_back(static_cast<char>(value >> 8));
    query.push_back(static_cast<char>(value & 0xFF));
  };
  put16(id);
  put16(0x0100);  // flags: recursion desired
  put16(1);       // one question
  put16(0);       // no answers
  put16(0);
  put16(0);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    query.push_back(static_cast<char>(dot - start));
    query.append(name, start, dot - start);
    start = dot + 1;
  }
  query.push_back('\0');
  put16(type);
  put16(1);  // class IN
  return query;
}

}  // namespace e2e
