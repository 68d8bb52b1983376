/*
 * Runs the application's side of one test connection on a single socket: the constructor makes it
 * non-blocking and starts a writer thread that sends the payload, while the test thread reads the
 * echo back through ReadEcho. The writer publishes its progress in sent_ and, when the socket
 * stays unwritable for STALL_MS, sets paused_ under lock_ and wakes WaitUntilSendingPauses. The
 * destructor sets closing_, joins the writer, then closes the descriptor, so the writer never uses
 * a closed descriptor.
 */
#include "tests/robustness/app_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace robustness {
namespace {

// Writable again within this long means the chain is still moving.
constexpr int STALL_MS = 300;

}  // namespace

std::string Payload(size_t size, uint32_t seed) {
  std::string payload(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : payload) byte = static_cast<char>(random());
  return payload;
}

AppStream::AppStream(int fd, std::string payload) : fd_(fd), payload_(std::move(payload)) {
  // Non-blocking sends return EAGAIN instead of blocking, so the writer can notice closing_ and
  // time a stall with poll.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  writer_ = std::thread([this] { Write(); });
}

AppStream::~AppStream() {
  closing_ = true;
  writer_.join();
  close(fd_);
}

void AppStream::Write() {
  size_t sent = 0;
  while (sent < payload_.size() && !closing_) {
    ssize_t n = send(fd_, payload_.data() + sent, payload_.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      sent_ = sent;
      continue;
    }
    // Any error other than EAGAIN ends the writer without shutting its side down.
    if (n < 0 && errno != EAGAIN) return;
    pollfd writable{fd_, POLLOUT, 0};
    // A poll that times out after 300 ms with the socket still not writable counts as a pause.
    if (poll(&writable, 1, STALL_MS) == 0) {
      std::lock_guard<std::mutex> guard(lock_);
      paused_ = true;
      pausedChanged_.notify_all();
    }
  }
  // Ending the write side lets the echo peer see end of stream, finish echoing and close, which
  // ReadEcho reports as ended.
  shutdown(fd_, SHUT_WR);
}

bool AppStream::WaitUntilSendingPauses(std::chrono::milliseconds cap) {
  std::unique_lock<std::mutex> guard(lock_);
  return pausedChanged_.wait_for(guard, cap, [this] { return paused_; });
}

AppStream::Result AppStream::ReadEcho(std::chrono::milliseconds cap, size_t at,
                                      const std::function<void()>& onFirstBytes) {
  Result result;
  // With no callback, fired starts true, so nothing is ever called.
  bool fired = onFirstBytes == nullptr;
  auto deadline = std::chrono::steady_clock::now() + cap;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;
    pollfd readable{fd_, POLLIN, 0};
    // A timeout or poll error loops back to recheck the deadline.
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) {
      result.ended = true;
      return result;
    }
    size_t length = static_cast<size_t>(n);
    // Once false, matches stays false; bytes past the payload's end also fail, e.g. received 10
    // plus length 5 against a 12-byte payload gives 15 > 12.
    result.matches = result.matches && result.received + length <= payload_.size() &&
                     payload_.compare(result.received, length, buffer, length) == 0;
    result.received += length;
    // With at = 0, the callback runs on the first chunk received.
    if (!fired && result.received >= at) {
      fired = true;
      onFirstBytes();
    }
  }
}

}  // namespace robustness
