/*
 * Starts the driver executable as a child process under a name unique to this test process, with
 * its stderr captured through a pipe, and gives tests an API-side client of its control device.
 * DriverProcess forks and execs the driver, then polls the simulation port until a connection
 * succeeds, which shows the driver is listening. It collects stderr into a string that WaitForLog
 * searches and consumes, and on destruction sends SIGTERM and expects exit status zero. TestApi
 * opens the device and requests the shared buffers. It writes one record at a time from the
 * outbound buffer, and splits each completed read of the inbound buffer into queued Records that
 * Next hands out in order.
 */
#include "tests/driver/driver_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/tick_count.h"

namespace driver_test {
namespace {

int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicMs()); }

// The process id keeps names apart across concurrent test binaries, and the counter keeps them
// apart within one binary: for pid 4321, the third call gives "h7test4321x2".
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "h7test" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

// Any poll result above zero counts, so hang-up or error events also return true; a timeout (0) or
// a failed poll (-1) gives false.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd item{fd, POLLIN, 0};
  return poll(&item, 1, timeoutMs) > 0;
}

}  // namespace

DriverProcess::DriverProcess(std::vector<std::string> extraArguments) : name_(UniqueName()) {
  int pipeFds[2];
  // Both ends are close-on-exec. The child's dup2 copy of the write end onto stderr does not
  // inherit that flag, so only that copy survives the exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << strerror(errno);
  pid_ = fork();
  if (pid_ == 0) {
    // A test process that dies without its destructors still takes the driver along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pipeFds[1], STDERR_FILENO);
    std::vector<std::string> arguments{DRIVER_PATH, name_};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    // execv wants non-const char pointers; these point into the strings held by `arguments`, which
    // stays alive until the exec.
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    execv(DRIVER_PATH, argv.data());
    // _exit skips the parent's atexit handlers and stdio buffers that fork copied into the child;
    // 127 marks an exec that failed.
    _exit(127);
  }
  // With the parent's copy of the write end closed, only the driver holds it, so reads see end of
  // file once the driver is gone.
  close(pipeFds[1]);
  logFd_ = pipeFds[0];
  // Non-blocking, so the drain loop in ReadLog stops with EAGAIN instead of blocking once the pipe
  // is empty.
  fcntl(logFd_, F_SETFL, O_NONBLOCK);
  // Listening once the simulation port answers (it is bound after the device).
  const int64_t deadline = NowMs() + WAIT_MS;
  int error = 0;
  while (NowMs() < deadline) {
    // The client returned by Connect is only tested for success and dropped at once; `error` keeps
    // the negative errno of the latest failed attempt, which is reported below.
    if (driver::SimClient::Connect(name_, &error)) return;
    usleep(5000);
  }
  ADD_FAILURE() << "driver " << name_ << " did not start: " << strerror(-error);
}

DriverProcess::~DriverProcess() {
  // A driver that crashed, or leaked under the sanitizers, exits non-zero.
  if (pid_ > 0) {
    // Terminate yields -1 for a driver ended by a signal, so that case fails the expectation as
    // well.
    EXPECT_EQ(Terminate(), 0) << "driver " << name_;
  }
  close(logFd_);
}

// waitpid is retried after EINTR so that the child is always reaped. Resetting pid_ keeps the
// destructor from signalling again.
int DriverProcess::Terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 10 ms with WNOHANG. On timeout pid_ stays set, so the destructor still signals and
// reaps the process.
int DriverProcess::WaitForExit(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (NowMs() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  return -1;
}

// Waits once for readiness, then drains all available data; the loop ends when read returns 0 at
// end of file or -1 with EAGAIN.
void DriverProcess::ReadLog(int timeoutMs) {
  if (!WaitReadable(logFd_, timeoutMs)) return;
  char buffer[4096];
  ssize_t length;
  while ((length = read(logFd_, buffer, sizeof(buffer))) > 0) log_.append(buffer, length);
}

// Searches what is already buffered before reading more, and reads in slices of at most 100 ms so
// that the deadline is rechecked.
bool DriverProcess::WaitForLog(const std::string& text, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const size_t at = log_.find(text);
    if (at != std::string::npos) {
      // Consumed, so that the same text logged again can be waited for.
      log_.erase(0, at + text.size());
      return true;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    ReadLog(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

std::unique_ptr<driver::SimClient> DriverProcess::Sim() {
  int error = 0;
  std::unique_ptr<driver::SimClient> client = driver::SimClient::Connect(name_, &error);
  EXPECT_TRUE(client) << strerror(-error);
  return client;
}

// Abstract namespace: sun_path[0] stays zero from the value-initialisation, and the name follows
// without a terminator. The length counts exactly that zero byte plus the name, so trailing zeros
// are not part of the address.
int ConnectRaw(const std::string& socketName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const timeval timeout{WAIT_MS / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  int32_t openResult = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      recv(fd, &openResult, sizeof(openResult), 0) != sizeof(openResult) || openResult != 0) {
    close(fd);
    return openResult < 0 ? openResult : -EPROTO;
  }
  return fd;
}

std::vector<unsigned char> RecordBytes(uint32_t code, pfapi::EndpointId id, const void* payload,
                                       size_t length) {
  const pfapi::DriverRecord header{code, id, static_cast<uint32_t>(length)};
  std::vector<unsigned char> bytes(sizeof(header) + length);
  std::memcpy(bytes.data(), &header, sizeof(header));
  // The guard allows a null payload when the length is zero.
  if (length > 0) std::memcpy(bytes.data() + sizeof(header), payload, length);
  return bytes;
}

pfapi::FilterRule Rule(int32_t protocol, uint16_t family, const char* address, const char* mask,
                       uint32_t flags) {
  pfapi::FilterRule rule{};
  rule.protocol = protocol;
  // Direction is fixed at 2 for every rule built here. Address and mask are parsed as IPv4 only,
  // and a null leaves the field zeroed.
  rule.direction = 2;
  rule.family = family;
  if (address != nullptr) inet_pton(AF_INET, address, rule.remoteAddress);
  if (mask != nullptr) inet_pton(AF_INET, mask, rule.remoteMask);
  rule.flags = flags;
  return rule;
}

TestApi::TestApi(const DriverProcess& driver) {
  int error = 0;
  device_ = platform::DeviceClient::Open(driver.devicePath(), &error);
  if (!device_) {
    ADD_FAILURE() << "open: " << strerror(-error);
    // The constructor returns without requesting buffers, and buffers_ stays empty.
    return;
  }
  error = device_->RequestSharedBuffers(&buffers_);
  if (error != 0) ADD_FAILURE() << "shared buffers: " << strerror(-error);
}

int64_t TestApi::Write(const std::vector<unsigned char>& record) {
  platform::OverlappedChannel& channel = buffers_->writeChannel();
  // The copy is clipped to the buffer, but IssueWrite is still given the record's full size.
  std::memcpy(buffers_->outbound(), record.data(),
              std::min<size_t>(record.size(), buffers_->outboundSize()));
  const int issued = channel.IssueWrite(record.size());
  if (issued < 0) return issued;
  const int64_t deadline = NowMs() + WAIT_MS;
  uint64_t taken = 0;
  while (NowMs() < deadline) {
    if (!WaitReadable(channel.fd(), static_cast<int>(deadline - NowMs()))) break;
    // Going by its use here, TakeCompletion returns 1 when done (with the bytes taken), 0 when
    // still pending, and a negative errno on failure.
    const int result = channel.TakeCompletion(&taken);
    if (result < 0) return result;
    if (result == 1) return static_cast<int64_t>(taken);
  }
  // On timeout the pending write is cancelled so that a later write can be issued.
  channel.Cancel();
  return -ETIMEDOUT;
}

int64_t TestApi::InstallRule(const pfapi::FilterRule& rule, bool atHead) {
  return Write(RecordOf(atHead ? pfapi::ADD_RULE_HEAD : pfapi::ADD_RULE_TAIL, 0, rule));
}

bool TestApi::Next(Record* record, int timeoutMs) {
  platform::OverlappedChannel& channel = buffers_->readChannel();
  const int64_t deadline = NowMs() + timeoutMs;
  while (records_.empty()) {
    // At most one read is outstanding. If a call times out, the read stays issued, and the next
    // call waits on it rather than issuing another.
    if (!readOutstanding_) {
      if (channel.IssueRead() < 0) return false;
      readOutstanding_ = true;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(channel.fd(), static_cast<int>(left))) return false;
    uint64_t count = 0;
    const int result = channel.TakeCompletion(&count);
    if (result < 0) return false;
    if (result == 0) continue;
    readOutstanding_ = false;
    const unsigned char* at = buffers_->inbound();
    // The inbound buffer holds records back to back, each a header followed by its payload. The
    // loop stops at a trailing record whose declared length runs past `count`, and that record is
    // dropped.
    count = std::min<uint64_t>(count, buffers_->inboundSize());
    while (count >= sizeof(pfapi::DriverRecord)) {
      pfapi::DriverRecord header;
      std::memcpy(&header, at, sizeof(header));
      if (count < sizeof(header) + header.length) break;
      records_.push_back(Record{header.code, header.endpointId,
                                std::vector<unsigned char>(at + sizeof(header),
                                                           at + sizeof(header) + header.length)});
      at += sizeof(header) + header.length;
      count -= sizeof(header) + header.length;
    }
  }
  *record = std::move(records_.front());
  records_.pop_front();
  return true;
}

// Records with other codes are consumed and discarded, not requeued.
bool TestApi::NextWithCode(uint32_t code, Record* record, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Next(record, static_cast<int>(left))) return false;
    if (record->code == code) return true;
  }
}

int TestApi::Control(uint32_t code, const std::vector<unsigned char>& input, uint32_t capacity,
                     std::vector<unsigned char>* output) {
  // The output is sized to the capacity for the device to fill, then cut to the length the device
  // reports.
  output->assign(capacity, 0);
  uint32_t length = 0;
  const int result = device_->Control(code, input.data(), static_cast<uint32_t>(input.size()),
                                      output->data(), capacity, &length);
  output->resize(length);
  return result;
}

}  // namespace driver_test
