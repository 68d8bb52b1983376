/*
 * Implements the tunnel's packet codec and hello messages over libsodium's ChaCha20-Poly1305 IETF
 * AEAD. A packet starts with one header byte whose high nibble holds the counter length n. Then
 * come n little-endian counter bytes and the sealed body with its 16-byte tag. The counter gives
 * the nonce, and the header byte is bound in as associated data. A hello copies the credential
 * fields to fixed offsets and adds blocks sealed under the credential key by fresh codec states.
 */
#include "kuvo/sarv/sarv.h"

#include <netinet/in.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <climits>

namespace {

const size_t kNonceSize = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
const uint8_t kHeaderLowNibble = 0x0A;

// The associated data: a fixed 27-character label, a zero byte, and the
// packet's header byte, so that a changed header fails authentication.
const char kAdLabel[] = "USKFFU YXGRUQ RBHUAYY 6.9.3";
const size_t kAdLabelSize = sizeof(kAdLabel) - 1;
const size_t kAdSize = kAdLabelSize + 2;
static_assert(kAdSize == 29, "associated data is 29 bytes");

// Fits the longest int: 19 characters of prefix plus 11 for "-2147483648" plus the terminator make
// 31 bytes.
const size_t kUnknownTextSize = 32;

struct ErrorText {
  int code;
  const char* text;
};

const ErrorText kErrorTexts[] = {
    {SARV_EOF, "end of file"},
    {SARV_UNKNOWN, "unknown error"},
    {SARV_E2BIG, "argument list too long"},
    {SARV_EACCES, "permission denied"},
    {SARV_EAFNOSUPPORT, "address family not supported"},
    {SARV_EILSEQ, "illegal byte sequence"},
    {SARV_EINVAL, "invalid argument"},
    {SARV_ENOBUFS, "no buffer space"},
    {SARV_EPROTO, "protocol error"},
    {SARV_EPROTONOSUPPORT, "protocol not supported"},
};

// A counter of 0 is never produced by an encoder; giving it a random nonce
// makes a received counter of 0 fail authentication instead of reusing a
// nonce that some other packet may have used.
void sarv__nonce(uint64_t counter, uint8_t nonce[kNonceSize]) {
  if (counter == 0) {
    randombytes_buf(nonce, kNonceSize);
    return;
  }
  // The 12-byte nonce is four zero bytes followed by the counter, little-endian: counter 0x0102
  // gives 00 00 00 00 02 01 00 00 00 00 00 00.
  memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void sarv__associated_data(uint8_t header, uint8_t ad[kAdSize]) {
  memcpy(ad, kAdLabel, kAdLabelSize);
  ad[kAdLabelSize] = 0;
  ad[kAdLabelSize + 1] = header;
}

// Skips zero bytes from the top, at most seven, so the result is 1 to 8. For 0x0102 the scan stops
// at the second-lowest byte with six skipped, giving 2; counter 0 also gives 1.
uint32_t sarv__counter_length(uint64_t counter) {
  uint32_t leading_zero_bytes = 0;
  while (leading_zero_bytes < 7 && ((counter >> (56 - 8 * leading_zero_bytes)) & 0xFF) == 0) {
    leading_zero_bytes++;
  }
  return 8 - leading_zero_bytes;
}

void sarv__write_u64_le(uint64_t value, uint8_t* out) {
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads from the last byte down, so in[0] ends up as the lowest byte, matching sarv__write_u64_le.
uint64_t sarv__read_u64_le(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | in[i];
  return value;
}

// Seals the first plaintext_size bytes of a block with a fresh state under
// key, so the block always carries counter 1.
int sarv__seal_block(const uint8_t* key, const uint8_t* plaintext, size_t plaintext_size,
                     uint8_t* block, size_t block_size) {
  sarv_codec codec;
  sarv_codec_init(&codec, key);
  int r = sarv_encode(&codec, plaintext, plaintext_size, block, block_size);
  return r < 0 ? r : 0;
}

// Both hello blocks are sealed under the credential key with the same nonce
// (counter 1): the wire format fixes that, and servers rely on it. Their
// filler is therefore random rather than zero: known filler would hand an
// observer of one hello the keystream that decrypts the channel keys of
// every other hello.
int sarv__seal_keys_block(sarv_hello* hello, const sarv_credentials* credentials,
                          const sarv_keys* keys) {
  uint8_t plaintext[SARV_KEYS_BLOCK_SIZE];
  // The whole buffer starts random, so every byte past the flag and keys, and the key area itself
  // when flag is 0, has no fixed content.
  randombytes_buf(plaintext, sizeof(plaintext));
  plaintext[0] = static_cast<uint8_t>(keys->flag & 0xFF);
  if (keys->flag != 0) {
    memcpy(plaintext + 1, keys->upstream, SARV_KEY_SIZE);
    memcpy(plaintext + 1 + SARV_KEY_SIZE, keys->downstream, SARV_KEY_SIZE);
  }
  int r = sarv__seal_block(credentials->k, plaintext, SARV_KEYS_PLAINTEXT_SIZE,
                           hello->keys_block, sizeof(hello->keys_block));
  // Wipes the channel keys copied onto the stack once they are sealed.
  sodium_memzero(plaintext, sizeof(plaintext));
  return r;
}

void sarv__hello_fill_credentials(sarv_hello* hello, const sarv_credentials* credentials,
                                  uint8_t type) {
  hello->type = type;
  memcpy(hello->a, credentials->a, sizeof(hello->a));
  hello->b = credentials->b;
  memcpy(hello->c, credentials->c, sizeof(hello->c));
  memcpy(hello->d, credentials->d, sizeof(hello->d));
}

}  // namespace

// sodium_init returns -1 on failure, and 0 or 1 (already initialised) on success, so only a
// negative result is an error.
int sarv_init(void) {
  return sodium_init() < 0 ? SARV_EPROTONOSUPPORT : 0;
}

const char* sarv_strerror(int code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  // A per-thread buffer rather than a heap copy: the caller never releases
  // the text, so a copy would leak on every unknown code logged.
  static thread_local char unknown[kUnknownTextSize];
  snprintf(unknown, sizeof(unknown), "Unknown sarv error %d", code);
  return unknown;
}

int sarv_credentials_read(const void* src, size_t len, sarv_credentials* out) {
  // Layout, in order: a, b as 8 little-endian bytes, c, d, k. The result is the number of bytes
  // consumed; short input fails before out is written.
  if (len < SARV_CREDENTIALS_STORED_SIZE) return SARV_ENOBUFS;
  const uint8_t* p = static_cast<const uint8_t*>(src);
  memcpy(out->a, p, sizeof(out->a));
  p += sizeof(out->a);
  out->b = sarv__read_u64_le(p);
  p += 8;
  memcpy(out->c, p, sizeof(out->c));
  p += sizeof(out->c);
  memcpy(out->d, p, sizeof(out->d));
  p += sizeof(out->d);
  memcpy(out->k, p, sizeof(out->k));
  p += sizeof(out->k);
  return static_cast<int>(p - static_cast<const uint8_t*>(src));
}

int sarv_keys_init(sarv_keys* keys, int with_keys) {
  if (with_keys != 0) {
    randombytes_buf(keys->upstream, sizeof(keys->upstream));
    randombytes_buf(keys->downstream, sizeof(keys->downstream));
  }
  // with_keys 0 leaves upstream and downstream untouched; flag tells sarv__seal_keys_block whether
  // to copy them.
  keys->flag = with_keys;
  return 0;
}

int sarv_codec_init(sarv_codec* codec, const uint8_t* key) {
  codec->header = 0;
  codec->counter = 0;
  codec->counter_length = 0;
  codec->key = key;
  return 0;
}

int sarv_encode(sarv_codec* codec, const void* in, size_t len, void* out, size_t capacity) {
  // The counter is incremented before use, so a fresh codec's first packet carries 1, and counter
  // 0 is never encoded.
  codec->counter++;
  uint32_t n = sarv__counter_length(codec->counter);
  // Counter 1 gives n = 1 and header 0x1A; counter 0x0102 gives n = 2 and header 0x2A.
  uint8_t header = static_cast<uint8_t>((n << 4) | kHeaderLowNibble);
  codec->header = header;
  codec->counter_length = n;
  // Beyond len, the packet needs 1 header byte, n counter bytes and 16 tag bytes, 17 + n in all.
  // The codec's header and counter are already updated even when this check fails.
  if (len > INT_MAX - SARV_PACKET_MAX_OVERHEAD || capacity < len + n + 17) return SARV_ENOBUFS;

  uint8_t* packet = static_cast<uint8_t*>(out);
  uint8_t* body = packet + 1 + n;
  // memmove because in and out may overlap. The body is moved before the header and counter are
  // written, so those bytes cannot be overwritten by the move.
  if (len > 0) memmove(body, in, len);
  packet[0] = header;
  for (uint32_t i = 0; i < n; i++) packet[1 + i] = static_cast<uint8_t>(codec->counter >> (8 * i));

  uint8_t nonce[kNonceSize];
  uint8_t ad[kAdSize];
  sarv__nonce(codec->counter, nonce);
  sarv__associated_data(header, ad);
  unsigned long long sealed_length = 0;
  // Seals in place and appends the tag, so sealed_length is len + 16.
  crypto_aead_chacha20poly1305_ietf_encrypt(body, &sealed_length, body, len, ad, sizeof(ad),
                                            nullptr, nonce, codec->key);
  return static_cast<int>(1 + n + sealed_length);
}

int sarv_decode(sarv_codec* codec, const void* in, size_t len, void* out, size_t capacity) {
  if (len < SARV_PACKET_MIN_SIZE) return SARV_ENOBUFS;
  const uint8_t* packet = static_cast<const uint8_t*>(in);
  uint8_t header = packet[0];
  codec->header = header;
  // The checks run in order: low nibble 0x0A, then n in 1..8, then room for n counter bytes and
  // the 16-byte tag.
  if ((header & 0x0F) != kHeaderLowNibble) return SARV_EPROTONOSUPPORT;
  uint32_t n = header >> 4;
  codec->counter_length = n;
  if (n == 0 || n > 8) return SARV_EILSEQ;
  if (len < n + 17) return SARV_ENOBUFS;

  uint64_t counter = 0;
  // Counter bytes are little-endian, read from packet[n] down to packet[1]: bytes 02 01 give
  // 0x0102.
  for (uint32_t i = n; i > 0; i--) counter = (counter << 8) | packet[i];
  codec->counter = counter;

  size_t body_length = len - 1 - n;
  // The body and tag are copied to out and opened there in place, so out needs body_length bytes
  // even though the plaintext is 16 shorter.
  if (capacity < body_length || body_length > INT_MAX) return SARV_ENOBUFS;
  uint8_t* body = static_cast<uint8_t*>(out);
  memmove(body, packet + 1 + n, body_length);

  uint8_t nonce[kNonceSize];
  uint8_t ad[kAdSize];
  sarv__nonce(counter, nonce);
  sarv__associated_data(header, ad);
  unsigned long long plaintext_length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(body, &plaintext_length, nullptr, body,
                                                body_length, ad, sizeof(ad), nonce,
                                                codec->key) != 0) {
    // A wrong key, or a changed header, counter or body, fails the tag check and gives
    // SARV_EILSEQ.
    return SARV_EILSEQ;
  }
  return static_cast<int>(plaintext_length);
}

int sarv_hello_init(sarv_hello* hello, const sarv_credentials* credentials,
                    const sarv_keys* keys, uint8_t type) {
  // Only the DNS and ping types are built here; the target type goes through
  // sarv_hello_init_target.
  if (type != SARV_HELLO_TYPE_DNS && type != SARV_HELLO_TYPE_PING) return SARV_EINVAL;
  sarv__hello_fill_credentials(hello, credentials, type);
  // Zeroed because these hello types carry no target.
  memset(hello->target_block, 0, sizeof(hello->target_block));
  return sarv__seal_keys_block(hello, credentials, keys);
}

int sarv_hello_init_target(sarv_hello* hello, const sarv_credentials* credentials,
                           const sarv_keys* keys, const struct sockaddr* target) {
  sarv__hello_fill_credentials(hello, credentials, SARV_HELLO_TYPE_TARGET);
  int r = sarv__seal_keys_block(hello, credentials, keys);
  if (r < 0) return r;

  uint8_t plaintext[SARV_TARGET_BLOCK_SIZE];
  r = sarv_address_write(target, plaintext, sizeof(plaintext));
  // Success means exactly the full block size. A negative result is passed on, and any other
  // length becomes SARV_EINVAL.
  if (r != SARV_TARGET_BLOCK_SIZE) return r < 0 ? r : SARV_EINVAL;
  return sarv__seal_block(credentials->k, plaintext, SARV_TARGET_PLAINTEXT_SIZE,
                          hello->target_block, sizeof(hello->target_block));
}

int sarv_hello_write(const sarv_hello* hello, void* out, size_t capacity) {
  if (capacity < SARV_HELLO_SIZE) return SARV_ENOBUFS;
  uint8_t* p = static_cast<uint8_t*>(out);
  p[0] = hello->type;
  memcpy(p + SARV_HELLO_OFFSET_A, hello->a, sizeof(hello->a));
  sarv__write_u64_le(hello->b, p + SARV_HELLO_OFFSET_B);
  memcpy(p + SARV_HELLO_OFFSET_C, hello->c, sizeof(hello->c));
  memcpy(p + SARV_HELLO_OFFSET_D, hello->d, sizeof(hello->d));
  memcpy(p + SARV_HELLO_OFFSET_KEYS, hello->keys_block, sizeof(hello->keys_block));
  return SARV_HELLO_SIZE;
}

int sarv_hello_length(const sarv_hello* hello, void* out, size_t capacity) {
  (void)hello;
  (void)out;
  if (capacity < SARV_HELLO_SIZE) return SARV_ENOBUFS;
  return SARV_HELLO_SIZE;
}

// Writes only the target block at its offset; the fields before it come from sarv_hello_write into
// the same buffer.
int sarv_hello_write_target(const sarv_hello* hello, void* out, size_t capacity) {
  if (capacity < SARV_HELLO_TARGET_SIZE) return SARV_ENOBUFS;
  memcpy(static_cast<uint8_t*>(out) + SARV_HELLO_OFFSET_TARGET, hello->target_block,
         sizeof(hello->target_block));
  return SARV_HELLO_TARGET_SIZE;
}

int sarv_address_write(const struct sockaddr* target, void* out, size_t capacity) {
  if (capacity < SARV_TARGET_BLOCK_SIZE) return SARV_ENOBUFS;
  uint8_t* p = static_cast<uint8_t*>(out);
  size_t used = 0;
  // Port and address are copied in the byte order held in the sockaddr: IPv4 uses 1 + 2 + 4 = 7
  // bytes, IPv6 1 + 2 + 16 = 19.
  if (target->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(target);
    p[0] = SARV_TARGET_FAMILY_IPV4;
    memcpy(p + 1, &v4->sin_port, 2);
    memcpy(p + 3, &v4->sin_addr, 4);
    used = 7;
  } else if (target->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(target);
    p[0] = SARV_TARGET_FAMILY_IPV6;
    memcpy(p + 1, &v6->sin6_port, 2);
    memcpy(p + 3, &v6->sin6_addr, 16);
    used = 19;
  } else {
    return SARV_EINVAL;
  }
  // Random filler, for the reason given at the keys block.
  randombytes_buf(p + used, SARV_TARGET_BLOCK_SIZE - used);
  return SARV_TARGET_BLOCK_SIZE;
}
