/*
 * Runs the driver's single-threaded event loop. It listens on the control device and the
 * simulation port, and admits one API client and a bounded number of simulation clients. Each turn
 * it polls every descriptor and dispatches what is ready to handlers, which pass controls, records
 * and requests on to traffic_. The API client talks over its device connection first; it gets a
 * read and a write channel once the shared buffers are handed over. Each turn ends by completing a
 * held read, dropping failed simulation clients and, in service mode, exiting after a long enough
 * time without an API client.
 */
#include "driver/driver.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/api_record.h"
#include "driver/driver_log.h"
#include "driver/sim_request.h"
#include "platform/tick_count.h"

namespace driver {
namespace {

// Tells which handler a polled descriptor belongs to.
enum class Source { SIGNAL, CONTROL_LISTEN, SIM_LISTEN, DEVICE, READ_CHANNEL, WRITE_CHANNEL, SIM };

struct Watched {
  Source source;
  // Key into sims_.
  int client;  // for SIM
};

// The 4-byte value returned for IOCTL_CHECK_DRIVER.
constexpr uint32_t DRIVER_CHECK_VALUE = 1;

// Blocks SIGTERM and SIGINT so that they arrive through the descriptor, and poll turns them into a
// clean end of the loop. Returns -1 when they cannot be blocked.
int OpenSignalFd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// SO_PEERCRED gives the peer's pid and uid; the pid is kept as the holder's.
bool PeerCredentials(int fd, ucred* credentials) {
  socklen_t length = sizeof(*credentials);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &length) == 0;
}

}  // namespace

Driver::Driver(DriverOptions options) : options_(std::move(options)), traffic_(this) {
  // recv with MSG_TRUNC returns the full length of a longer message, which is how oversize
  // messages are detected.
  simBuffer_.resize(SIM_MAX_MESSAGE);
}

Driver::~Driver() {
  sims_.clear();
  api_.reset();
  if (controlListenFd_ >= 0) close(controlListenFd_);
  if (simListenFd_ >= 0) close(simListenFd_);
  if (signalFd_ >= 0) close(signalFd_);
}

// Returns 1 when listening fails and 0 once the loop stops, whether by signal, poll failure or
// idle exit.
int Driver::Run() {
  if (!Listen()) return 1;
  // The idle clock starts now, so in service mode the driver also exits if no client ever
  // connects.
  idleSinceMs_ = platform::MonotonicMs();
  while (ServeOnce()) {
  }
  return 0;
}

bool Driver::Listen() {
  // A client that vanishes mid-send must cost an error, not the process.
  signal(SIGPIPE, SIG_IGN);
  signalFd_ = OpenSignalFd();
  if (signalFd_ < 0) {
    LogLine("cannot watch for signals: %s", strerror(errno));
    return false;
  }
  const std::string controlName = platform::ControlDeviceName(options_.name);
  controlListenFd_ = platform::ListenDevice(controlName);
  if (controlListenFd_ < 0) {
    LogLine("cannot listen on %s: %s", controlName.c_str(), strerror(-controlListenFd_));
    return false;
  }
  const std::string simName = platform::SimulationPortName(options_.name);
  simListenFd_ = platform::ListenDevice(simName);
  if (simListenFd_ < 0) {
    LogLine("cannot listen on %s: %s", simName.c_str(), strerror(-simListenFd_));
    return false;
  }
  return true;
}

// Waits until the earliest of the traffic deadline and, in service mode without a client, the idle
// deadline; a traffic deadline of 0 means none. With no deadline at all it waits forever (-1).
// Example: deadline 1005 and now 1000 give 6 ms; any wait is capped at 60 s.
int Driver::PollTimeoutMs() const {
  uint64_t deadline = traffic_.NextDeadlineMs();
  if (options_.service && !api_) {
    const uint64_t idleDeadline = idleSinceMs_ + options_.idleExitMs;
    if (deadline == 0 || idleDeadline < deadline) deadline = idleDeadline;
  }
  if (deadline == 0) return -1;
  const uint64_t now = platform::MonotonicMs();
  if (deadline <= now) return 0;
  // Rounded up, so the loop does not wake just before the deadline and spin.
  return static_cast<int>(std::min<uint64_t>(deadline - now + 1, 60000));
}

bool Driver::ServeOnce() {
  std::vector<pollfd> fds;
  std::vector<Watched> watched;
  // Keeps fds and watched parallel, so watched[i] says what fds[i] is.
  const auto watch = [&](int fd, short events, Source source, int client = 0) {
    fds.push_back(pollfd{fd, events, 0});
    watched.push_back(Watched{source, client});
  };
  // The holder's connection comes before the listener: a client that left
  // just before the next one arrived must be gone when that one is accepted.
  watch(signalFd_, POLLIN, Source::SIGNAL);
  if (api_) {
    watch(api_->deviceFd(), POLLIN, Source::DEVICE);
    if (api_->buffers()) {
      watch(api_->buffers()->readChannel(), POLLIN, Source::READ_CHANNEL);
      watch(api_->buffers()->writeChannel(), POLLIN, Source::WRITE_CHANNEL);
    }
  }
  for (const auto& entry : sims_) {
    const short events = static_cast<short>(POLLIN | (entry.second->wantsToWrite() ? POLLOUT : 0));
    watch(entry.second->fd(), events, Source::SIM, entry.first);
  }
  watch(controlListenFd_, POLLIN, Source::CONTROL_LISTEN);
  watch(simListenFd_, POLLIN, Source::SIM_LISTEN);

  if (poll(fds.data(), fds.size(), PollTimeoutMs()) < 0 && errno != EINTR) {
    LogLine("poll failed: %s", strerror(errno));
    return false;
  }
  // Runs every turn, including wakes caused only by a timeout.
  traffic_.ExpireHeld(platform::MonotonicMs());

  // The API client may be dropped by an earlier entry of this turn; entries
  // of its connection are then skipped by comparing the descriptors.
  const ApiSession* session = api_.get();
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const bool sameSession = api_ && api_.get() == session;
    switch (watched[i].source) {
      case Source::SIGNAL:
        // A signal ends the loop at once; the rest of this turn's entries are not handled.
        return false;
      case Source::CONTROL_LISTEN:
        AcceptApiClient();
        break;
      case Source::SIM_LISTEN:
        AcceptSimClient();
        break;
      case Source::DEVICE:
        if (sameSession) OnDeviceReadable();
        break;
      case Source::READ_CHANNEL:
        if (sameSession) OnReadChannel();
        break;
      case Source::WRITE_CHANNEL:
        if (sameSession) OnWriteChannel();
        break;
      case Source::SIM: {
        auto found = sims_.find(watched[i].client);
        if (found == sims_.end()) break;
        // Pending output is flushed before new input is read.
        if ((fds[i].revents & POLLOUT) != 0) found->second->Flush();
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          OnSimReadable(found->first, *found->second);
        }
        break;
      }
    }
  }
  // Done after all handlers, so records queued during this turn can go out in it.
  CompleteRead();
  DropFailedSimClients();
  if (options_.service && !api_ && platform::MonotonicMs() - idleSinceMs_ >= options_.idleExitMs) {
    LogLine("no client for %llu ms: exiting", static_cast<unsigned long long>(options_.idleExitMs));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The API client

void Driver::AcceptApiClient() {
  // The second argument says whether there is room for a new holder; -EBUSY means the device is
  // held.
  const int fd = platform::AcceptDeviceClient(controlListenFd_, !api_);
  if (fd == -EBUSY) {
    LogLine("refused a second client: the device is held by pid %u", api_->processId());
    return;
  }
  if (fd == -EACCES) {
    LogLine("refused a client that is neither root nor uid %u", static_cast<unsigned>(geteuid()));
    return;
  }
  if (fd < 0) {
    LogLine("accepting a client failed: %s", strerror(-fd));
    return;
  }
  ucred credentials{};
  if (!PeerCredentials(fd, &credentials)) {
    LogLine("client dropped: its credentials cannot be read: %s", strerror(errno));
    close(fd);
    return;
  }
  // The new holder gets no reports until it has taken the shared buffers, since ReportingProcessId
  // stays 0 until then.
  api_ = std::make_unique<ApiSession>(fd, static_cast<uint32_t>(credentials.pid));
  LogLine("client pid %u uid %u holds the device", static_cast<unsigned>(credentials.pid),
          static_cast<unsigned>(credentials.uid));
}

void Driver::DropApiClient() {
  api_.reset();
  // Restarts the idle clock so that service mode waits a full idle period after the client leaves.
  idleSinceMs_ = platform::MonotonicMs();
  traffic_.OnApiClientGone();
}

void Driver::OnDeviceReadable() {
  platform::ControlRequest request;
  const int result = platform::ReceiveControlRequest(api_->deviceFd(), &request);
  // A malformed request gets -EINVAL; the client is dropped only if even that reply cannot be
  // sent.
  if (result == -EPROTO) {
    LogLine("malformed device control refused");
    if (platform::SendControlReply(api_->deviceFd(), request, -EINVAL, nullptr, 0) < 0) {
      DropApiClient();
    }
    return;
  }
  // Any other receive error ends the session.
  if (result < 0) return DropApiClient();
  HandleControl(request);
}

void Driver::HandleControl(const platform::ControlRequest& request) {
  if (request.code == platform::SHARED_BUFFERS_CODE) return HandleSharedBuffers(request);
  std::vector<unsigned char> output;
  std::string error;
  int result = 0;
  if (request.code == pfapi::IOCTL_CHECK_DRIVER) {
    if (request.outputCapacity < sizeof(DRIVER_CHECK_VALUE)) {
      error = "driver check with less than 4 bytes of output";
      result = -EINVAL;
    } else {
      output.resize(sizeof(DRIVER_CHECK_VALUE));
      std::memcpy(output.data(), &DRIVER_CHECK_VALUE, sizeof(DRIVER_CHECK_VALUE));
    }
  } else {
    result = traffic_.Control(request.code, request.input, request.outputCapacity, &output, &error);
  }
  if (!error.empty()) LogLine("device control 0x%X refused: %s", request.code, error.c_str());
  // A failure reply carries no data.
  if (result != 0) output.clear();
  if (platform::SendControlReply(api_->deviceFd(), request, result, output.data(),
                                 static_cast<uint32_t>(output.size())) < 0) {
    DropApiClient();
  }
}

// Buffers are made at most once per session, and only when the reply can hold a SharedBufferReply.
// They are stored only after the handover reply is sent; if sending fails they are released with
// the client.
void Driver::HandleSharedBuffers(const platform::ControlRequest& request) {
  int result = 0;
  if (api_->buffers()) {
    LogLine("second shared-buffer request refused: the buffers were handed over");
    result = -EBUSY;
  } else if (request.outputCapacity < sizeof(platform::SharedBufferReply)) {
    LogLine("shared-buffer request refused: output capacity %u below 32", request.outputCapacity);
    result = -EINVAL;
  }
  std::unique_ptr<platform::DriverSharedBuffers> buffers;
  if (result == 0) {
    buffers = platform::DriverSharedBuffers::Create(INBOUND_BUFFER_SIZE, OUTBOUND_BUFFER_SIZE,
                                                    &result);
    if (!buffers) LogLine("shared buffers cannot be made: %s", strerror(-result));
  }
  if (!buffers) {
    if (platform::SendControlReply(api_->deviceFd(), request, result, nullptr, 0) < 0) {
      DropApiClient();
    }
    return;
  }
  if (buffers->SendReply(api_->deviceFd(), request) < 0) {
    LogLine("shared buffers could not be handed over");
    return DropApiClient();
  }
  api_->SetBuffers(std::move(buffers));
}

void Driver::OnReadChannel() {
  platform::ReadRequest request;
  const int result = platform::ReceiveReadRequest(api_->buffers()->readChannel(), &request);
  // A malformed read request gets no reply and leaves any held read in place.
  if (result == -EPROTO) return LogLine("malformed read request ignored");
  if (result < 0) return DropApiClient();
  // The read is completed at the end of this turn, or later once a record waits.
  api_->HoldRead(request.sequence);
}

void Driver::OnWriteChannel() {
  platform::DriverSharedBuffers& buffers = *api_->buffers();
  platform::WriteRequest request;
  const int result = platform::ReceiveWriteRequest(buffers.writeChannel(), &request);
  if (result == -EPROTO) return LogLine("malformed write request ignored");
  if (result < 0) return DropApiClient();
  uint64_t taken = 0;
  // A length larger than the buffer is refused without copying, and taken stays 0.
  if (request.length > buffers.outboundSize()) {
    LogLine("record refused: %llu bytes exceed the %llu-byte outbound buffer",
            static_cast<unsigned long long>(request.length),
            static_cast<unsigned long long>(buffers.outboundSize()));
  } else {
    // Copied out first: the API could change the shared buffer while we look.
    const std::vector<unsigned char> bytes(buffers.outbound(), buffers.outbound() + request.length);
    ApiRecord record;
    const std::string error = CheckApiRecord(bytes.data(), bytes.size(), &record);
    if (!error.empty()) {
      LogLine("record refused: %s", error.c_str());
    } else if (traffic_.OnApiRecord(record)) {
      taken = request.length;
    } else if (record.code == pfapi::ADD_RULE_HEAD || record.code == pfapi::ADD_RULE_TAIL) {
      LogLine("rule refused: the list already holds %zu rules", traffic_.ruleCount());
    }
  }
  // Every write request is completed; taken is 0 unless the record was accepted, so the API can
  // tell a refusal.
  if (platform::CompleteWrite(buffers.writeChannel(), request.sequence, taken) < 0) {
    DropApiClient();
  }
}

void Driver::CompleteRead() {
  if (api_ && api_->CompleteRead() < 0) DropApiClient();
}

uint32_t Driver::ReportingProcessId() const {
  // Reports go only to a client holding the shared buffers; 0 means there is no one to report to.
  return api_ && api_->buffers() ? api_->processId() : 0;
}

bool Driver::Backlogged() const { return api_ && api_->Backlogged(); }

void Driver::Report(std::vector<unsigned char> record) {
  // Without a reporting client, the record is discarded.
  if (ReportingProcessId() != 0) api_->Queue(std::move(record));
}

void Driver::ReportReadiness(uint32_t code, pfapi::EndpointId endpointId) {
  if (ReportingProcessId() != 0) api_->QueueReadiness(code, endpointId);
}

// ---------------------------------------------------------------------------
// Simulation clients

void Driver::AcceptSimClient() {
  // New clients are turned away once MAX_SIM_CLIENTS are connected.
  const int fd = platform::AcceptDeviceClient(simListenFd_, sims_.size() < MAX_SIM_CLIENTS);
  if (fd == -EACCES) {
    LogLine("refused a simulation client that is neither root nor uid %u",
            static_cast<unsigned>(geteuid()));
    return;
  }
  if (fd == -EBUSY) {
    LogLine("refused a simulation client: %zu are connected", sims_.size());
    return;
  }
  if (fd < 0) return;
  // Client numbers only grow, so a number is not handed out twice while nextSimClient_ does not
  // wrap.
  sims_.emplace(nextSimClient_++, std::make_unique<SimPeer>(fd));
}

void Driver::OnSimReadable(int client, SimPeer& peer) {
  const ssize_t length =
      recv(peer.fd(), simBuffer_.data(), simBuffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
  // Nothing to read after all; the client stays.
  if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // Zero bytes means the peer closed; Fail marks it for removal at the end of the turn.
  if (length <= 0) return peer.Fail();
  SimRequest request;
  std::string error;
  if (static_cast<size_t>(length) > simBuffer_.size()) {
    // Only the header is parsed, so the refusal can carry the request's tag.
    ParseSimRequest(simBuffer_.data(), sizeof(SimHeader), &request);
    error = "message of " + std::to_string(length) + " bytes exceeds the limit";
  } else {
    error = ParseSimRequest(simBuffer_.data(), static_cast<size_t>(length), &request);
  }
  if (!error.empty()) {
    LogLine("simulation request refused: %s", error.c_str());
    // The refusal goes back to the client under the request's tag with -EINVAL.
    return traffic_.RefuseSimRequest(client, request.tag, -EINVAL);
  }
  traffic_.OnSimRequest(client, request);
}

void Driver::SendToSim(int client, std::vector<unsigned char> message) {
  auto found = sims_.find(client);
  // Messages for a client that is gone are discarded.
  if (found != sims_.end()) found->second->Send(std::move(message));
}

// Runs after dispatch, so no handler of this turn finds its client erased. traffic_ hears of each
// client only after it is erased.
void Driver::DropFailedSimClients() {
  for (auto it = sims_.begin(); it != sims_.end();) {
    if (!it->second->failed()) {
      ++it;
      continue;
    }
    const int client = it->first;
    it = sims_.erase(it);
    traffic_.OnSimClientGone(client);
  }
}

}  // namespace driver
