#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pfapi/auto_lock.h"
#include "pfapi/endpoint.h"
#include "tests/pfapi/recording_handlers.h"

// Many endpoints, records from one producer thread interleaved at random, and
// two workers per queue: every byte and datagram must come out once, in its
// endpoint's order, with no two jobs of one endpoint at the same time.
namespace pfapi_test {
namespace {

using namespace pfapi;

// TCP ids run 1..48 and UDP ids run 1000..1023. The final loop tells them apart only by comparing
// with UDP_BASE, so TCP_ENDPOINTS must stay below it.
constexpr int TCP_ENDPOINTS = 48;
constexpr int UDP_ENDPOINTS = 24;
constexpr int RECORDS_PER_DIRECTION = 20;
// Each TCP endpoint has 43 records (connect, established, 40 data, closed) and each UDP endpoint
// has 42. That makes 48*43 + 24*42 = 3072 records, which Produce sends in 48 batches of 64.
constexpr size_t BATCH_RECORDS = 64;
constexpr EndpointId UDP_BASE = 1000;

// The same shape holds both what the callbacks delivered and what BuildRecords expects. TCP data
// is concatenated into one string per direction, while UDP datagrams stay separate entries, so
// their boundaries are compared too.
struct Flow {
  std::string inbound;
  std::string outbound;
  std::vector<std::string> inboundDatagrams;
  std::vector<std::string> outboundDatagrams;
  // Counts close callbacks, so a duplicate close shows as 2. dataAfterClose is set by any data
  // callback that arrives after one.
  int closed = 0;
  bool dataAfterClose = false;
};

struct Ledger {
  std::mutex lock;
  std::map<EndpointId, Flow> delivered;
  std::set<EndpointId> inside;  // endpoints whose callback is running
  // Counts callbacks that began while another callback for the same endpoint was still between
  // Handle's insert and its final erase.
  int overlaps = 0;
  int tcpClosed = 0;
  int udpClosed = 0;
};

// Global because Handle is a plain function stored in the hooks. BeforeStart sets it before the
// API starts, and it is cleared only after ApiTest::TearDown has run.
Ledger* ledger = nullptr;

// Tags each piece with its endpoint, direction and sequence. For example, Piece(3, "<", 12) is
// "3<12;", so any loss, duplicate or reordering changes the compared string.
std::string Piece(EndpointId id, const char* direction, int sequence) {
  return std::to_string(id) + direction + std::to_string(sequence) + ";";
}

// What the callbacks do besides recording: keep the ledger and hand every
// piece of data straight back, as the system's own table does.
void Handle(const Call& call) {
  {
    std::lock_guard<std::mutex> guard(ledger->lock);
    // insert returns false when the id is already present, which means another callback for this
    // endpoint has not reached the erase below.
    if (!ledger->inside.insert(call.id).second) ++ledger->overlaps;
    Flow& flow = ledger->delivered[call.id];
    // Only the four data slots leave this true. Closes and every other slot clear it, so they
    // never set dataAfterClose.
    bool data = true;
    switch (call.slot) {
      case Slot::TCP_INBOUND: flow.inbound += call.data; break;
      case Slot::TCP_OUTBOUND: flow.outbound += call.data; break;
      case Slot::UDP_INBOUND: flow.inboundDatagrams.push_back(call.data); break;
      case Slot::UDP_OUTBOUND: flow.outboundDatagrams.push_back(call.data); break;
      case Slot::TCP_CLOSED: ++flow.closed; ++ledger->tcpClosed; data = false; break;
      case Slot::UDP_CLOSED: ++flow.closed; ++ledger->udpClosed; data = false; break;
      default: data = false; break;
    }
    if (data && flow.closed > 0) flow.dataAfterClose = true;
  }
  // The injections run after the ledger lock is released. The id stays in inside until the final
  // erase, so the overlap check also covers the injection.
  const int length = static_cast<int>(call.data.size());
  switch (call.slot) {
    case Slot::TCP_INBOUND:
      EXPECT_EQ(InjectTcpInbound(call.id, call.data.data(), length), SUCCESS);
      break;
    case Slot::TCP_OUTBOUND:
      EXPECT_EQ(InjectTcpOutbound(call.id, call.data.data(), length), SUCCESS);
      break;
    // Only outbound datagrams are handed back, with the remote address taken from the recorded
    // call. Inbound datagrams are only logged, so the test compares written datagrams for the
    // outbound direction alone.
    case Slot::UDP_OUTBOUND:
      EXPECT_EQ(InjectUdpOutbound(call.id, reinterpret_cast<const unsigned char*>(&call.remote),
                                  call.data.data(), length, nullptr),
                SUCCESS);
      break;
    default:
      break;
  }
  std::lock_guard<std::mutex> guard(ledger->lock);
  ledger->inside.erase(call.id);
}

class StressTest : public ApiTest {
 protected:
  // Runs after the recorder reset and before the API starts. This way the hooks and the worker
  // count are in place before StartReader reads workersPerQueue.
  void BeforeStart() override {
    ledger = &ledger_;
    // Two workers on each of the two queues make four worker threads, which the WORKER_START and
    // WORKER_STOP counts at the end expect.
    io.workersPerQueue = 2;
    Recorded().hooks.tcpConnect = [](EndpointId, TcpConnectionInfo* info) {
      info->flags = FILTER_FLAG_TRACK;
    };
    Recorded().hooks.after = Handle;
  }

  void TearDown() override {
    // The base teardown runs first, and the global is cleared only after it.
    ApiTest::TearDown();
    ledger = nullptr;
  }

  // Each endpoint's records in their order; interleaved at random later.
  std::vector<std::vector<std::vector<unsigned char>>> BuildRecords() {
    std::vector<std::vector<std::vector<unsigned char>>> flows;
    // All TCP endpoints share one connection info with remote port 80.
    TcpConnectionInfo info = MakeTcpInfo(80);
    for (EndpointId id = 1; id <= TCP_ENDPOINTS; ++id) {
      std::vector<std::vector<unsigned char>> records;
      records.push_back(MakeRecord(TCP_CONNECT_REQUEST, id, &info, sizeof(info)));
      records.push_back(MakeRecord(TCP_ESTABLISHED, id, &info, sizeof(info)));
      for (int i = 0; i < RECORDS_PER_DIRECTION; ++i) {
        std::string in = Piece(id, "<", i);
        std::string out = Piece(id, ">", i);
        expected_[id].inbound += in;
        expected_[id].outbound += out;
        // Within one endpoint, inbound piece i always comes before outbound piece i, and both come
        // before piece i+1.
        records.push_back(MakeRecord(TCP_INBOUND_DATA, id, in.data(), in.size()));
        records.push_back(MakeRecord(TCP_OUTBOUND_DATA, id, out.data(), out.size()));
      }
      records.push_back(MakeRecord(TCP_CLOSED, id));
      flows.push_back(std::move(records));
    }
    UdpSocketInfo socket{};
    socket.family = AF_INET;
    for (EndpointId id = UDP_BASE; id < UDP_BASE + UDP_ENDPOINTS; ++id) {
      std::vector<std::vector<unsigned char>> records;
      records.push_back(MakeRecord(UDP_OPENED, id, &socket, sizeof(socket)));
      for (int i = 0; i < RECORDS_PER_DIRECTION; ++i) {
        std::string in = Piece(id, "<", i);
        std::string out = Piece(id, ">", i);
        expected_[id].inboundDatagrams.push_back(in);
        expected_[id].outboundDatagrams.push_back(out);
        // Both directions use remote port 53 and no options, so the datagram text directly follows
        // the payload header.
        std::vector<unsigned char> inPayload = MakeDatagramPayload(53, "", in);
        std::vector<unsigned char> outPayload = MakeDatagramPayload(53, "", out);
        records.push_back(MakeRecord(UDP_INBOUND_DATA, id, inPayload.data(), inPayload.size()));
        records.push_back(MakeRecord(UDP_OUTBOUND_DATA, id, outPayload.data(), outPayload.size()));
      }
      records.push_back(MakeRecord(UDP_CLOSED, id));
      flows.push_back(std::move(records));
    }
    return flows;
  }

  // Plays the reader: batches with the handler queue paused, then a wake.
  void Produce(std::vector<std::vector<std::vector<unsigned char>>> flows) {
    // A fixed seed of 7 makes the interleaving the same on every run.
    std::mt19937 random(7);
    // next[f] is the index of flow f's next unsent record, and open lists the flows that still
    // have records.
    std::vector<size_t> next(flows.size(), 0);
    std::vector<size_t> open(flows.size());
    for (size_t i = 0; i < flows.size(); ++i) open[i] = i;
    while (!open.empty()) {
      // Dispatching with handlers paused lets a whole batch of up to 64 records queue before any
      // worker runs, so many endpoints have jobs pending together.
      PauseHandlers(true);
      for (size_t n = 0; n < BATCH_RECORDS && !open.empty(); ++n) {
        // Only the choice of flow is random. Each flow is consumed in order through next, so
        // per-endpoint order is kept.
        size_t pick = random() % open.size();
        size_t flow = open[pick];
        const std::vector<unsigned char>& record = flows[flow][next[flow]++];
        DispatchRecord(reinterpret_cast<const DriverRecord*>(record.data()));
        if (next[flow] == flows[flow].size()) {
          // Swap-and-pop removes a finished flow, since the order of open does not matter.
          open[pick] = open.back();
          open.pop_back();
        }
      }
      PauseHandlers(false);
      WakeWorkers();
      WaitForQueueRoom([] { return false; });
    }
  }

  // Concatenates, in write order, the payloads of one endpoint's writes with the given code, ready
  // to compare with the expected string.
  std::string WrittenBytes(EndpointId id, uint32_t code) {
    std::string bytes;
    for (const WrittenRecord& written : io.WritesWithCode(code)) {
      if (written.id == id) bytes.append(written.payload.begin(), written.payload.end());
    }
    return bytes;
  }

  std::vector<std::string> WrittenDatagrams(EndpointId id) {
    std::vector<std::string> datagrams;
    for (const WrittenRecord& written : io.WritesWithCode(UDP_OUTBOUND_DATA)) {
      if (written.id != id) continue;
      // Skips the address and options header. The options are empty here, so the rest is exactly
      // the datagram text.
      datagrams.emplace_back(written.payload.begin() + UDP_PAYLOAD_HEADER_SIZE,
                             written.payload.end());
    }
    return datagrams;
  }

  bool AllEndpointsGone() {
    // The endpoint lists are read under the API lock because workers change them.
    AutoLock lock(ApiLock());
    return TcpEndpoints().First() == nullptr && UdpEndpoints().First() == nullptr;
  }

  Ledger ledger_;
  std::map<EndpointId, Flow> expected_;
};

TEST_F(StressTest, EveryRecordIsAccountedForInOrder) {
  // The init-capture runs BuildRecords on the test thread, which fills expected_ before the
  // producer starts.
  std::thread producer([this, flows = BuildRecords()]() mutable { Produce(std::move(flows)); });
  producer.join();
  // Waits for every close first, then for the endpoints to leave both lists.
  ASSERT_TRUE(io.WaitFor([this] {
    std::lock_guard<std::mutex> guard(ledger_.lock);
    return ledger_.tcpClosed == TCP_ENDPOINTS && ledger_.udpClosed == UDP_ENDPOINTS;
  }));
  ASSERT_TRUE(io.WaitFor([this] { return AllEndpointsGone(); }));
  // The checks below read the ledger without its lock, after StopDriver has ended the workers.
  StopDriver();

  EXPECT_EQ(ledger_.overlaps, 0);
  for (const auto& [id, expected] : expected_) {
    SCOPED_TRACE(id);
    // operator[] gives an empty Flow for an endpoint that never saw a callback, so closed==1 then
    // fails.
    const Flow& delivered = ledger_.delivered[id];
    EXPECT_EQ(delivered.closed, 1);
    EXPECT_FALSE(delivered.dataAfterClose);
    if (id < UDP_BASE) {
      EXPECT_EQ(delivered.inbound, expected.inbound);
      EXPECT_EQ(delivered.outbound, expected.outbound);
      EXPECT_EQ(WrittenBytes(id, TCP_INBOUND_DATA), expected.inbound);
      EXPECT_EQ(WrittenBytes(id, TCP_OUTBOUND_DATA), expected.outbound);
    } else {
      EXPECT_EQ(delivered.inboundDatagrams, expected.inboundDatagrams);
      EXPECT_EQ(delivered.outboundDatagrams, expected.outboundDatagrams);
      EXPECT_EQ(WrittenDatagrams(id), expected.outboundDatagrams);
    }
  }
  std::vector<Call> calls = Recorded().Calls();
  auto count = [&calls](Slot slot) {
    return std::count_if(calls.begin(), calls.end(), [slot](const Call& c) { return c.slot == slot; });
  };
  // 2 workers per queue × 2 queues = 4.
  EXPECT_EQ(count(Slot::WORKER_START), 4);
  EXPECT_EQ(count(Slot::WORKER_STOP), 4);
  // One connect-request write is expected per TCP endpoint.
  EXPECT_EQ(io.WritesWithCode(TCP_CONNECT_REQUEST).size(), static_cast<size_t>(TCP_ENDPOINTS));
}

}  // namespace
}  // namespace pfapi_test
