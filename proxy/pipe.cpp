#include "proxy/pipe.h"

#include <netinet/in.h>

#include <cstring>

#include "filter/store.h"
#include "pfapi/pfapi.h"
#include "proxy/request.h"
#include "proxy/socket_address.h"
#include "query/cidr.h"
#include "util/address.h"
#include "util/logging.h"

namespace proxy {
namespace {

// What the client's callbacks need, set by Pipe::Create and released only
// after the client is closed, so that no callback sees it half-gone.
struct PipeState {
  std::shared_ptr<filter::Store> store;
  std::shared_ptr<Request> requests;
};

PipeState& State() {
  static auto* state = new PipeState();
  return *state;
}

template <typename Container>
void IgnoreMatch(const std::shared_ptr<Container>&) {}

void CopyAddress(const util::Address& address, struct sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  address.CopyTo(out, sizeof(*out));
}

void LookupSettings(kuvo_client_conn_t* connection, kuvo_client_conn_settings_t* settings) {
  // The accepted connection's peer port is the local port the application's
  // connection had when it was redirected (same offset for both families).
  auto record =
      State().requests->Take(reinterpret_cast<const sockaddr_in*>(&settings->peer)->sin_port);
  if (record) {
    CopyAddress(*record->server, &settings->server);
    CopyAddress(*record->destination, &settings->target);
  } else {
    // The client closes a connection whose target has no family.
    settings->target.ss_family = 0;
  }
  kuvo_client_conn_set_settings(connection, settings);
}

void IgnoreClose(void*, kuvo_client_conn_t*) {}

// The reply reaches the application as if sent by the host it addressed. The
// status is of no use to the client: a reply for a closed socket is lost.
void DeliverResponse(uint64_t flow_id, const struct sockaddr* flow_address,
                     const uint8_t* user_data, const uint8_t* data, uint64_t length) {
  pfapi::InjectUdpInbound(flow_id, reinterpret_cast<const unsigned char*>(flow_address),
                          reinterpret_cast<const char*>(data), static_cast<int>(length),
                          reinterpret_cast<const pfapi::UdpOptions*>(user_data));
}

// The server a learned address goes to: the domain container's, when it redirects.
std::shared_ptr<util::Address> TargetOf(const std::shared_ptr<filter::Container<filter::Dns>>& domain) {
  auto redirect = std::dynamic_pointer_cast<filter::Redirect<filter::Dns>>(domain);
  return redirect ? redirect->address() : nullptr;
}

// Each A or AAAA record of a redirected DNS answer becomes a process container
// for that one address, with the action and server of the domain container
// that matched the query, so that the connections that follow the lookup get
// the treatment the name got.
void LearnDns(const char* query_name, const char* record_name, uint16_t, uint16_t, uint32_t,
              const struct sockaddr* address) {
  PipeState& state = State();
  auto learned = CopySocketAddress(address);
  // An address some process container decides already (one learned from an
  // earlier answer among them) is left alone.
  if (state.store->MatchProcess("", *learned, IgnoreMatch<filter::Ignore<filter::Process>>,
                                IgnoreMatch<filter::Block<filter::Process>>,
                                IgnoreMatch<filter::Redirect<filter::Process>>)) {
    return;
  }
  auto domain = state.store->MatchDns(query_name, IgnoreMatch<filter::Ignore<filter::Dns>>,
                                      IgnoreMatch<filter::Block<filter::Dns>>,
                                      IgnoreMatch<filter::Redirect<filter::Dns>>);
  if (!domain) {
    return;
  }
  auto action = domain->filter()->action();
  std::string text = learned->ToString();
  LOG(INFO) << "Add DNS: " << query_name << " : " << record_name << " : "
            << static_cast<int32_t>(action) << " : " << text;
  query::Cidr::CidrError error;
  std::string error_text;
  auto range = query::Cidr::Create(text, error, error_text);
  if (!range) {
    LOG(ERROR) << "Failed to add DNS: " << query_name << " : " << record_name << " : " << text;
    return;
  }
  auto process = std::make_shared<filter::Process>(action);
  process->AddRange(std::move(range));
  state.store->AddProcess(filter::MakeContainer(std::move(process), TargetOf(domain)));
}

std::shared_ptr<util::Address> ListenerAddress(
    int (*getsockname)(const kuvo_client_t*, struct sockaddr*, int*), kuvo_client_t* client) {
  struct sockaddr_storage name;
  std::memset(&name, 0, sizeof(name));
  int length = sizeof(name);
  int r = getsockname(client, reinterpret_cast<struct sockaddr*>(&name), &length);
  CHECK_EQ(r, 0) << uv_strerror(r);
  return CopySocketAddress(&name);
}

}  // namespace

std::shared_ptr<Pipe> Pipe::Create(std::shared_ptr<filter::Store> store,
                                   std::shared_ptr<Request> requests, int32_t& code) {
  std::shared_ptr<Pipe> pipe(new Pipe());
  kuvo_client_callbacks_t callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.settings = LookupSettings;
  callbacks.close = IgnoreClose;
  callbacks.udp_response = DeliverResponse;
  callbacks.dns_record = LearnDns;
  callbacks.data = nullptr;
  kuvo_client_init(&pipe->client_, &callbacks);
  State().store = std::move(store);
  State().requests = std::move(requests);
  code = 0;
  return pipe;
}

// The client is closed first: its loop thread runs the callbacks, which use
// the state, until then.
Pipe::~Pipe() {
  kuvo_client_close(&client_);
  State().store.reset();
  State().requests.reset();
}

int32_t Pipe::Run(std::string& error) {
  int r = kuvo_client_run(&client_);
  if (r != 0) {
    util::FormatString(error, "Unable to run kuvo: %s", uv_strerror(r));
    return 1;
  }
  return 0;
}

void Pipe::Stop() {
  kuvo_client_stop(&client_);
}

std::shared_ptr<util::Address> Pipe::Listener4Address() {
  return ListenerAddress(kuvo_client_getsockname4, &client_);
}

std::shared_ptr<util::Address> Pipe::Listener6Address() {
  return ListenerAddress(kuvo_client_getsockname6, &client_);
}

}  // namespace proxy
