/*
 * Checks records the API writes before the driver acts on them, and builds the records the driver
 * reports. CheckApiRecord reads the fixed header and requires its declared length to equal the
 * bytes that follow. It then fills an ApiRecord that points into the caller's bytes and passes it
 * to CheckPayload, which picks a size or layout rule by record code. MakeRecord and
 * MakeDatagramPayload lay out header and payload through ByteWriter. ReadDatagramPayload splits a
 * datagram payload, once checked, back into address, options and data.
 */
#include "driver/api_record.h"

#include <cstring>

#include "driver/wire.h"

namespace driver {
namespace {

using pfapi::RecordCode;

// Builds the log text for a refusal; Describe("x", 5, 12) gives "x (code 5, payload 12 bytes)".
std::string Describe(const char* what, uint32_t code, uint32_t length) {
  return std::string(what) + " (code " + std::to_string(code) + ", payload " +
         std::to_string(length) + " bytes)";
}

std::string CheckDatagram(const ApiRecord& record) {
  // Checked first so that the subtraction below cannot wrap below zero.
  if (record.length < pfapi::UDP_PAYLOAD_HEADER_SIZE) {
    return Describe("datagram record shorter than its address and options header", record.code,
                    record.length);
  }
  pfapi::UdpOptions options;
  // Copied rather than cast, since the payload may sit at any alignment.
  std::memcpy(&options, record.payload + pfapi::UDP_OPTIONS_OFFSET, sizeof(options));
  // The option bytes must fit in what follows the address and options header; any bytes left over
  // after them are the datagram, which may be empty.
  if (options.length > record.length - pfapi::UDP_PAYLOAD_HEADER_SIZE) {
    return Describe("datagram options run past the record", record.code, record.length);
  }
  return "";
}

std::string CheckTcpOption(const ApiRecord& record) {
  pfapi::TcpOptionRequest request;
  // The request header is only copied once the record is known to hold it plus the padding.
  if (record.length < sizeof(request) + pfapi::TCP_OPTION_PADDING) {
    return Describe("option record too short", record.code, record.length);
  }
  std::memcpy(&request, record.payload, sizeof(request));
  if (request.kind != pfapi::TCP_OPTION_KIND || request.level != pfapi::TCP_OPTION_LEVEL ||
      request.command != pfapi::TCP_OPTION_COMMAND) {
    return Describe("option record with an unknown request header", record.code, record.length);
  }
  // Widened to 64 bits so that a value length near 2^32 cannot wrap the sum around to the record
  // length. The sum must match exactly, so trailing bytes are refused too.
  if (request.valueLength < pfapi::TCP_OPTION_MIN_VALUE ||
      uint64_t{request.valueLength} + sizeof(request) + pfapi::TCP_OPTION_PADDING !=
          record.length) {
    return Describe("option value length does not match the record", record.code,
                    record.length);
  }
  return "";
}

// What the payload of each code the API may send must look like.
std::string CheckPayload(const ApiRecord& record) {
  // Yields an empty text when the payload has exactly the wanted size, else a refusal.
  const auto expect = [&](uint32_t wanted) {
    return record.length == wanted ? std::string()
                                   : Describe("payload of the wrong size", record.code,
                                              record.length);
  };
  switch (record.code) {
    case pfapi::TCP_INBOUND_DATA:
    case pfapi::TCP_OUTBOUND_DATA:
      // Stream data is accepted at any length, zero included.
      return "";
    case pfapi::TCP_SUSPEND:
    case pfapi::TCP_RESUME:
    case pfapi::UDP_SUSPEND:
    case pfapi::UDP_RESUME:
    case pfapi::CLEAR_RULES:
    case pfapi::TCP_FLUSH_REQUEST:
    case pfapi::TCP_ABORT_UNESTABLISHED:
      // These commands carry no payload, so any byte makes the record wrong.
      return expect(0);
    case pfapi::UDP_INBOUND_DATA:
    case pfapi::UDP_OUTBOUND_DATA:
      return CheckDatagram(record);
    case pfapi::ADD_RULE_HEAD:
    case pfapi::ADD_RULE_TAIL:
      return expect(sizeof(pfapi::FilterRule));
    case pfapi::TCP_CONNECT_REQUEST:
      return expect(sizeof(pfapi::TcpConnectionInfo));
    case pfapi::UDP_CONNECT_REQUEST:
      return expect(sizeof(pfapi::UdpConnectRequest));
    case pfapi::SET_TCP_OPTION:
      return CheckTcpOption(record);
    case pfapi::IP_PACKET_INBOUND:
    case pfapi::IP_PACKET_OUTBOUND:
      return record.length >= pfapi::IP_PACKET_OPTIONS_SIZE
                 ? ""
                 : Describe("packet record shorter than its options", record.code,
                            record.length);
    default:
      // Any code not listed is refused, so the caller only acts on known codes.
      return Describe("record code the API does not send", record.code, record.length);
  }
}

}  // namespace

std::string CheckApiRecord(const unsigned char* bytes, size_t length, ApiRecord* record) {
  pfapi::DriverRecord header;
  ByteReader reader(bytes, length);
  // Fails when the bytes cannot hold a whole header.
  if (!reader.Read(&header)) {
    return "record of " + std::to_string(length) + " bytes is shorter than its header";
  }
  // The declared length must equal what is left exactly, so neither missing nor trailing bytes
  // pass.
  if (header.length != reader.left()) {
    return "record declares " + std::to_string(header.length) + " payload bytes but carries " +
           std::to_string(reader.left());
  }
  record->code = header.code;
  record->endpointId = header.endpointId;
  record->length = header.length;
  // The payload is not copied, so the record is only usable while the caller's bytes live.
  reader.View(&record->payload, header.length);
  return CheckPayload(*record);
}

std::vector<unsigned char> MakeRecord(uint32_t code, pfapi::EndpointId endpointId,
                                      const void* payload, size_t length) {
  const pfapi::DriverRecord header{code, endpointId, static_cast<uint32_t>(length)};
  return ByteWriter().Put(header).PutBytes(payload, length).Take();
}

std::vector<unsigned char> MakeDatagramPayload(const pfapi::SocketAddress& remote,
                                               uint32_t optionsHeader,
                                               const std::string& options,
                                               const std::string& data) {
  // The option length goes into the header so that a reader knows where the options end and the
  // datagram begins.
  const pfapi::UdpOptions header{optionsHeader, static_cast<uint32_t>(options.size())};
  return ByteWriter().Put(remote).Put(header).PutString(options).PutString(data).Take();
}

DatagramView ReadDatagramPayload(const ApiRecord& record) {
  DatagramView view{};
  ByteReader reader(record.payload, record.length);
  pfapi::UdpOptions header;
  reader.Read(&view.remote);
  reader.Read(&header);
  view.optionsHeader = header.header;
  view.options.resize(header.length);
  reader.ReadBytes(view.options.data(), header.length);
  // Everything after the options is taken as the datagram.
  view.data = reader.Rest();
  return view;
}

}  // namespace driver
