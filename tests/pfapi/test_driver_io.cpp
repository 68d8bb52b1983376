#include "tests/pfapi/test_driver_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "pfapi/event_queue.h"
#include "pfapi/pf_event.h"

namespace pfapi_test {

using namespace pfapi;

Status TestDriverIo::Open(const char* name) {
  openedName = name;
  // openedName is kept even when the open fails, but open_ is set only on success.
  if (openStatus == SUCCESS) open_ = true;
  return openStatus;
}

Status TestDriverIo::StartReader(const EventHandlerTable* handlers) {
  // A null table or a failing readerStatus returns FAIL before any worker starts.
  if (handlers == nullptr || readerStatus != SUCCESS) return FAIL;
  if (workersPerQueue > 0) {
    handlerQueue.Start(workersPerQueue);
    flushQueue.Start(workersPerQueue);
  }
  readerRunning_ = true;
  return SUCCESS;
}

void TestDriverIo::StopReader() {
  // Workers are stopped only when this reader started them. A repeated StopReader, or one with no
  // running reader, skips StopWorkers.
  if (readerRunning_ && workersPerQueue > 0) StopWorkers();
  readerRunning_ = false;
}

Status TestDriverIo::WriteRecord(const DriverRecord* record) {
  // The payload sits directly after the header, and record->length bytes of it are copied.
  const auto* payload = reinterpret_cast<const unsigned char*>(record + 1);
  WrittenRecord written{record->code, record->endpointId,
                        std::vector<unsigned char>(payload, payload + record->length)};
  // The hook runs before lock_ is taken, so it can call Writes, ClearWrites or CloseTcpCalls
  // without deadlocking.
  if (duringWrite) duringWrite(written);
  std::lock_guard<std::mutex> guard(lock_);
  writes_.push_back(std::move(written));
  written_.notify_all();
  // The write is recorded even when a failure status set by FailWritesOfCode is returned.
  auto failure = failures_.find(record->code);
  return failure == failures_.end() ? SUCCESS : failure->second;
}

void TestDriverIo::CloseTcp(EndpointId id) {
  std::lock_guard<std::mutex> guard(lock_);
  closeTcpCalls_.push_back(id);
}

int TestDriverIo::RefreshLocalAddress(EndpointId, SocketAddress* local) {
  // On failure *local is left untouched and -1 is returned.
  if (!refreshSucceeds) return -1;
  *local = refreshedLocal;
  return 0;
}

bool TestDriverIo::QueryProcessPath(uint32_t processId, wchar_t* buffer, uint32_t capacity) {
  // Builds a synthetic path: process 12 gives C:\proc\12. The >= check leaves room for the
  // terminator that wcscpy writes.
  std::wstring path = L"C:\\proc\\" + std::to_wstring(processId);
  if (path.size() >= capacity) return false;
  std::wcscpy(buffer, path.c_str());
  return true;
}

std::vector<WrittenRecord> TestDriverIo::Writes() {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

std::vector<WrittenRecord> TestDriverIo::WritesWithCode(uint32_t code) {
  std::vector<WrittenRecord> matching;
  // Writes returns a copy, so moving entries out of it touches nothing shared.
  for (WrittenRecord& written : Writes()) {
    if (written.code == code) matching.push_back(std::move(written));
  }
  return matching;
}

std::vector<EndpointId> TestDriverIo::CloseTcpCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  return closeTcpCalls_;
}

void TestDriverIo::ClearWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
}

bool TestDriverIo::WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    // The condition runs without lock_, so it may call Writes or other locked accessors.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> guard(lock_);
    // The 5 ms cap keeps conditions on state other than writes, such as ledger counts, polled even
    // when no write arrives.
    written_.wait_for(guard, std::chrono::milliseconds(5));
  }
  return true;
}

void TestDriverIo::FailWritesOfCode(uint32_t code, Status status) {
  std::lock_guard<std::mutex> guard(lock_);
  // Passing SUCCESS removes the failure for that code instead of storing it.
  if (status == SUCCESS) {
    failures_.erase(code);
  } else {
    failures_[code] = status;
  }
}

namespace {

template <typename T>
int RunJobs(EventQueue<T>& queue) {
  int ran = 0;
  while (ThreadJob* job = queue.NextJob()) {
    job->Execute();
    queue.JobDone(job);
    ++ran;
  }
  return ran;
}

}  // namespace

int RunHandlerJobs() { return RunJobs(handlerQueue); }
int RunFlushJobs() { return RunJobs(flushQueue); }

void RunAllJobs() {
  // Repeats until a full pass over both queues runs nothing. Jobs queued during a pass are
  // therefore run too.
  while (RunHandlerJobs() + RunFlushJobs() > 0) {
  }
}

std::vector<unsigned char> MakeRecord(uint32_t code, EndpointId id, const void* payload,
                                      size_t length) {
  // The buffer holds the header then the payload. With length 0 the payload copy is skipped, so a
  // null payload is allowed.
  std::vector<unsigned char> bytes(sizeof(DriverRecord) + length);
  DriverRecord header{code, id, static_cast<uint32_t>(length)};
  std::memcpy(bytes.data(), &header, sizeof(header));
  if (length > 0) std::memcpy(bytes.data() + sizeof(header), payload, length);
  return bytes;
}

void Feed(uint32_t code, EndpointId id, const void* payload, size_t length) {
  std::vector<unsigned char> bytes = MakeRecord(code, id, payload, length);
  // bytes stays alive until DispatchRecord returns.
  DispatchRecord(reinterpret_cast<const DriverRecord*>(bytes.data()));
}

void FeedBytes(uint32_t code, EndpointId id, const std::string& bytes) {
  Feed(code, id, bytes.data(), bytes.size());
}

TcpConnectionInfo MakeTcpInfo(uint16_t remotePort) {
  TcpConnectionInfo info{};
  info.processId = 4242;
  info.family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(remotePort);
  remote.sin_addr.s_addr = htonl(0x7F000001);
  std::memcpy(&info.remote, &remote, sizeof(remote));
  return info;
}

std::vector<unsigned char> MakeDatagramPayload(uint16_t remotePort, const std::string& options,
                                               const std::string& data) {
  // Layout: sockaddr_in at offset 0, the UdpOptions header at UDP_OPTIONS_OFFSET, then options and
  // data from UDP_PAYLOAD_HEADER_SIZE. For example, empty options and data "3<0;" give
  // UDP_PAYLOAD_HEADER_SIZE + 4 bytes.
  std::vector<unsigned char> payload(UDP_PAYLOAD_HEADER_SIZE + options.size() + data.size());
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(remotePort);
  remote.sin_addr.s_addr = htonl(0x7F000001);
  std::memcpy(payload.data(), &remote, sizeof(remote));
  // The header's second field carries the options length, which tells the reader where the data
  // starts.
  UdpOptions header{7, static_cast<uint32_t>(options.size())};
  std::memcpy(payload.data() + UDP_OPTIONS_OFFSET, &header, sizeof(header));
  std::memcpy(payload.data() + UDP_PAYLOAD_HEADER_SIZE, options.data(), options.size());
  std::memcpy(payload.data() + UDP_PAYLOAD_HEADER_SIZE + options.size(), data.data(), data.size());
  return payload;
}

}  // namespace pfapi_test
