// The application's side of one redirected connection: a writer thread sends
// a payload and then ends its stream, while the test reads the echo back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace robustness {

// `size` bytes from a generator seeded with `seed`.
std::string Payload(size_t size, uint32_t seed);

class AppStream {
 public:
  // Takes the connected socket; the destructor closes it and joins the writer.
  AppStream(int fd, std::string payload);
  ~AppStream();

  // Reads the echo until the stream ends, it fails, or `cap` passes, and
  // compares it with the payload as it comes. `onFirstBytes` runs once, when
  // the first `at` bytes have come back.
  struct Result {
    size_t received = 0;
    bool matches = true;  // every byte received equals the payload's at its offset
    bool ended = false;   // end of stream or a reset, rather than the cap
  };
  Result ReadEcho(std::chrono::milliseconds cap, size_t at = 0,
                  const std::function<void()>& onFirstBytes = nullptr);

  // Waits until the writer has found the connection not writable for a
  // while (the chain's buffers are full): the application's sending paused.
  bool WaitUntilSendingPauses(std::chrono::milliseconds cap);
  size_t sent() const { return sent_.load(); }
  size_t size() const { return payload_.size(); }

 private:
  void Write();

  int fd_;
  std::string payload_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> closing_{false};
  std::mutex lock_;
  std::condition_variable pausedChanged_;
  bool paused_ = false;
  std::thread writer_;
};

}  // namespace robustness
