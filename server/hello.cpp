/*
 * Checks a client's hello against the loaded credential record and takes out its keys and, for a
 * target hello, the address to relay to; it also loads that record from disk. OpenHello checks in
 * a fixed order: type, then exact size, then the credential fields, then the keys block, then the
 * target block for target hellos only. Each sealed block is opened by a codec keyed with the
 * record's k. Every failure leaves a short reason for the log line. Plaintext and the stored
 * record are wiped once read.
 */
#include "server/hello.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstring>
#include <fstream>

namespace server {

namespace {

// Little-endian: the loop starts at in[7] and shifts each earlier byte in below it, so in[0] ends
// as the lowest byte; bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t ReadU64Le(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | in[i];
  return value;
}

// Constant-time, so that timing does not tell how much of a guess was right.
bool CredentialFieldsMatch(const sarv_credentials& credentials, const uint8_t* hello) {
  // All four comparisons run before anything is combined, and the three memcmp results are joined
  // with bitwise OR, so a mismatch in a still leads to c and d being compared.
  bool same_b = ReadU64Le(hello + SARV_HELLO_OFFSET_B) == credentials.b;
  int a = sodium_memcmp(hello + SARV_HELLO_OFFSET_A, credentials.a, sizeof(credentials.a));
  int c = sodium_memcmp(hello + SARV_HELLO_OFFSET_C, credentials.c, sizeof(credentials.c));
  int d = sodium_memcmp(hello + SARV_HELLO_OFFSET_D, credentials.d, sizeof(credentials.d));
  return (a | c | d) == 0 && same_b;
}

// Opens a block that must carry exactly plaintext_size bytes.
bool OpenBlock(const sarv_credentials& credentials, const uint8_t* block, size_t block_size,
               size_t plaintext_size, uint8_t* plaintext) {
  sarv_codec codec;
  sarv_codec_init(&codec, credentials.k);
  // The output capacity passed is block_size, but only a result of exactly plaintext_size counts,
  // so a block that decodes to any other length is rejected just like one that does not decode.
  return sarv_decode(&codec, block, block_size, plaintext, block_size) ==
         static_cast<int>(plaintext_size);
}

bool ReadKeys(const uint8_t* plaintext, sarv_keys* keys) {
  // Only flags 0 and 1 are accepted; with flag 0 both key arrays in keys are left as they were.
  if (plaintext[0] > 1) return false;
  keys->flag = plaintext[0];
  if (keys->flag == 1) {
    std::memcpy(keys->upstream, plaintext + 1, SARV_KEY_SIZE);
    std::memcpy(keys->downstream, plaintext + 1 + SARV_KEY_SIZE, SARV_KEY_SIZE);
  }
  return true;
}

// Zeroing first leaves every field not copied below at zero. Byte 0 is the family, bytes 1 and 2
// the port, then 4 or 16 address bytes; port and address are copied as-is, so they stay in network
// byte order.
bool ReadTarget(const uint8_t* plaintext, sockaddr_storage* target) {
  std::memset(target, 0, sizeof(*target));
  if (plaintext[0] == SARV_TARGET_FAMILY_IPV4) {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(target);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_port, plaintext + 1, 2);
    std::memcpy(&v4->sin_addr, plaintext + 3, 4);
    return true;
  }
  if (plaintext[0] == SARV_TARGET_FAMILY_IPV6) {
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(target);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_port, plaintext + 1, 2);
    std::memcpy(&v6->sin6_addr, plaintext + 3, 16);
    return true;
  }
  return false;
}

}  // namespace

// Doubles as the type check: 0 means unknown. DNS and ping hellos share one size; a target hello
// has its own.
size_t HelloSize(uint8_t type) {
  switch (type) {
    case SARV_HELLO_TYPE_TARGET:
      return SARV_HELLO_TARGET_SIZE;
    case SARV_HELLO_TYPE_DNS:
    case SARV_HELLO_TYPE_PING:
      return SARV_HELLO_SIZE;
    default:
      return 0;
  }
}

bool OpenHello(const sarv_credentials& credentials, const uint8_t* data, size_t len,
               OpenedHello* out, const char** reason) {
  // len is tested before data[0] is read, and the type before the size, so an unknown type gets
  // its own reason rather than a size complaint.
  if (len == 0 || HelloSize(data[0]) == 0) {
    *reason = "unknown hello type";
    return false;
  }
  if (len != HelloSize(data[0])) {
    *reason = "wrong hello size";
    return false;
  }
  out->type = data[0];
  if (!CredentialFieldsMatch(credentials, data)) {
    *reason = "credential fields differ";
    return false;
  }
  uint8_t plaintext[SARV_KEYS_BLOCK_SIZE];
  if (!OpenBlock(credentials, data + SARV_HELLO_OFFSET_KEYS, SARV_KEYS_BLOCK_SIZE,
                 SARV_KEYS_PLAINTEXT_SIZE, plaintext)) {
    *reason = "keys block does not open";
    return false;
  }
  bool keys_ok = ReadKeys(plaintext, &out->keys);
  // The wipe comes before keys_ok is tested, so the keys plaintext is cleared on the failing path
  // as well.
  sodium_memzero(plaintext, sizeof(plaintext));
  if (!keys_ok) {
    *reason = "bad keys flag";
    return false;
  }
  // Ping and DNS hellos end after the keys block; only a target hello carries a second block.
  if (out->type != SARV_HELLO_TYPE_TARGET) return true;
  if (!OpenBlock(credentials, data + SARV_HELLO_OFFSET_TARGET, SARV_TARGET_BLOCK_SIZE,
                 SARV_TARGET_PLAINTEXT_SIZE, plaintext)) {
    *reason = "target block does not open";
    return false;
  }
  if (!ReadTarget(plaintext, &out->target)) {
    *reason = "bad target family";
    return false;
  }
  return true;
}

// Reads one byte more than the stored size: a file of exactly that size passes, a longer one reads
// one extra byte and a shorter one reads fewer, and both fail the size test. The buffer is wiped
// whether or not the size matched.
bool LoadCredentialsFile(const std::string& path, sarv_credentials* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open credential file " + path;
    return false;
  }
  // One byte more than the stored form tells a longer file apart without
  // reading all of it.
  char stored[SARV_CREDENTIALS_STORED_SIZE + 1];
  file.read(stored, sizeof(stored));
  size_t size = static_cast<size_t>(file.gcount());
  bool ok = size == SARV_CREDENTIALS_STORED_SIZE;
  if (ok) sarv_credentials_read(stored, size, out);
  sodium_memzero(stored, sizeof(stored));
  if (!ok) *error = "credential file " + path + " does not hold exactly 192 bytes";
  return ok;
}

}  // namespace server
