#pragma once

// A small UDP endpoint on loopback that stands in for a tunnel server where a
// test must stage its behaviour: it records every datagram and lets a handler,
// run on the peer's own thread, answer (or not).

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_udp {

using Bytes = std::vector<uint8_t>;

class UdpPeer {
 public:
  // Called on the peer's thread for each datagram received.
  using Handler = std::function<void(UdpPeer& peer, const Bytes& datagram,
                                     const sockaddr_storage& from)>;

  // Binds 127.0.0.1 or ::1 on an ephemeral port and starts the thread.
  explicit UdpPeer(int family = AF_INET, Handler handler = nullptr);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  void SendTo(const Bytes& datagram, const sockaddr_storage& to);

  // Waits until at least n datagrams have arrived (at most the cap) and
  // returns every datagram received so far.
  std::vector<Bytes> WaitForDatagrams(size_t n,
                                      std::chrono::milliseconds cap = std::chrono::seconds(5));
  std::vector<Bytes> Datagrams();

 private:
  void Run();

  int fd_ = -1;
  int stop_fd_ = -1;
  sockaddr_storage address_{};
  Handler handler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> datagrams_;  // guarded by mutex_
  std::thread thread_;
};

// Collects callback results delivered on another thread.
template <typename T>
class Collector {
 public:
  void Add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::vector<T> WaitFor(size_t n, std::chrono::milliseconds cap = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, cap, [&] { return values_.size() >= n; });
    return values_;
  }
  std::vector<T> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

}  // namespace testing_udp
