// The server's hello opening. Arbitrary bytes must be refused with a reason
// unless they are a whole hello of their type's size; a hello built from the
// input (type, keys, target) must open to what was put in; and changing any
// byte after the type must make it fail.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "kuvo/sarv/credentials.h"
#include "kuvo/sarv/sarv.h"
#include "server/hello.h"

namespace {

// Loaded once in LLVMFuzzerInitialize and shared by both checks, so a hello built with these
// credentials in CheckBuilt is one OpenHello is expected to accept.
sarv_credentials credentials;

// Reads the input as a stream of choices; zeros once it runs out.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  // Zero-fills the whole target first, then copies at most what is left, so a short input gives
  // trailing zeros: with 3 bytes left, taking 16 copies 3, leaves 13 zero bytes and drops left_ to
  // 0.
  void Take(void* out, size_t length) {
    memset(out, 0, length);
    size_t n = length < left_ ? length : left_;
    memcpy(out, data_, n);
    data_ += n;
    left_ -= n;
  }
  uint8_t Byte() {
    uint8_t b;
    Take(&b, 1);
    return b;
  }

 private:
  const uint8_t* data_;
  size_t left_;
};

// An accepted input must carry a non-empty reason on refusal, and on acceptance have exactly its
// type byte's hello size, echo that type, a 0 or 1 key flag and, for a target hello, an IPv4 or
// IPv6 target.
void CheckArbitrary(const uint8_t* data, size_t size) {
  server::OpenedHello opened;
  const char* reason = nullptr;
  if (!server::OpenHello(credentials, data, size, &opened, &reason)) {
    FUZZ_CHECK(reason != nullptr && reason[0] != '\0');
    return;
  }
  FUZZ_CHECK(size == server::HelloSize(data[0]));
  FUZZ_CHECK(opened.type == data[0]);
  FUZZ_CHECK(opened.keys.flag == 0 || opened.keys.flag == 1);
  if (opened.type == SARV_HELLO_TYPE_TARGET) {
    FUZZ_CHECK(opened.target.ss_family == AF_INET || opened.target.ss_family == AF_INET6);
  }
}

void CheckBuilt(const uint8_t* data, size_t size) {
  Choices choices(data, size);
  // One byte drives the whole shape: shape % 3 picks the type, bit 2 the key flag and bit 3 the
  // target family; for example 13 gives DNS (13 % 3 = 1), keys present and an IPv6 target.
  uint8_t shape = choices.Byte();
  const uint8_t types[] = {SARV_HELLO_TYPE_TARGET, SARV_HELLO_TYPE_DNS, SARV_HELLO_TYPE_PING};
  uint8_t type = types[shape % 3];
  sarv_keys keys{};
  keys.flag = (shape >> 2) & 1;
  if (keys.flag) {
    choices.Take(keys.upstream, sizeof(keys.upstream));
    choices.Take(keys.downstream, sizeof(keys.downstream));
  }
  // The target is always built and its bytes always consumed, even for DNS and ping hellos, so the
  // later choices come from the same input position whatever the type.
  sockaddr_storage target{};
  if ((shape >> 3) & 1) {
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    v6->sin6_family = AF_INET6;
    choices.Take(&v6->sin6_port, sizeof(v6->sin6_port));
    choices.Take(&v6->sin6_addr, sizeof(v6->sin6_addr));
  } else {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&target);
    v4->sin_family = AF_INET;
    choices.Take(&v4->sin_port, sizeof(v4->sin_port));
    choices.Take(&v4->sin_addr, sizeof(v4->sin_addr));
  }

  sarv_hello hello;
  size_t wire_size = server::HelloSize(type);
  std::unique_ptr<uint8_t[]> wire(new uint8_t[wire_size]);
  // A target hello is written in two steps in this order: sarv_hello_write fills the first
  // SARV_HELLO_SIZE bytes, then sarv_hello_write_target must report the whole wire_size.
  if (type == SARV_HELLO_TYPE_TARGET) {
    FUZZ_CHECK(sarv_hello_init_target(&hello, &credentials, &keys,
                                      reinterpret_cast<const sockaddr*>(&target)) == 0);
    FUZZ_CHECK(sarv_hello_write(&hello, wire.get(), wire_size) == SARV_HELLO_SIZE);
    FUZZ_CHECK(sarv_hello_write_target(&hello, wire.get(), wire_size) ==
               static_cast<int>(wire_size));
  } else {
    FUZZ_CHECK(sarv_hello_init(&hello, &credentials, &keys, type) == 0);
    FUZZ_CHECK(sarv_hello_write(&hello, wire.get(), wire_size) == static_cast<int>(wire_size));
  }

  server::OpenedHello opened;
  const char* reason = nullptr;
  FUZZ_CHECK(server::OpenHello(credentials, wire.get(), wire_size, &opened, &reason));
  FUZZ_CHECK(opened.type == type);
  FUZZ_CHECK(opened.keys.flag == keys.flag);
  if (keys.flag) {
    FUZZ_CHECK(memcmp(opened.keys.upstream, keys.upstream, SARV_KEY_SIZE) == 0);
    FUZZ_CHECK(memcmp(opened.keys.downstream, keys.downstream, SARV_KEY_SIZE) == 0);
  }
  if (type == SARV_HELLO_TYPE_TARGET) {
    // Only the family's own address size is compared; target was zero-initialized, so its bytes up
    // to that size are fully defined.
    size_t address_size = target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    FUZZ_CHECK(memcmp(&opened.target, &target, address_size) == 0);
  }

  // The type byte is the only one not bound to the credentials or a seal.
  uint16_t choice;
  choices.Take(&choice, sizeof(choice));
  // Position ranges over 1 to wire_size - 1, skipping the type byte, and the XOR mask is 1 to 255,
  // never 0, so the chosen byte always changes; choice 0 with byte 254 flips every bit of byte 1.
  size_t position = 1 + choice % (wire_size - 1);
  wire[position] ^= static_cast<uint8_t>(1 + choices.Byte() % 255);
  FUZZ_CHECK(!server::OpenHello(credentials, wire.get(), wire_size, &opened, &reason));
}

}  // namespace

// Runs once before any input; credentials must load with a positive result or every later
// OpenHello check would be meaningless.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(sarv_init() == 0);
  FUZZ_CHECK(sarv_credentials_load(&credentials) > 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckArbitrary(data, size);
  CheckBuilt(data, size);
  return 0;
}
