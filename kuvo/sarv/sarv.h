// sarv: the tunnel's packet codec. It seals and opens the datagrams of UDP
// and DNS channels, builds the hello that opens every upstream conversation,
// parses the credential record and names its own error codes.
//
// Every function returns 0 or a non-negative count on success and a negative
// SARV_E* code on failure. Nothing here allocates, logs or aborts; all work
// happens in caller-provided buffers.
#ifndef KUVO_SARV_SARV_H_
#define KUVO_SARV_SARV_H_

#include <stddef.h>
#include <stdint.h>

struct sockaddr;

// Error codes of the sarv domain; the values are fixed.
enum {
  SARV_EOF = -4095,
  SARV_UNKNOWN = -4094,
  SARV_E2BIG = -4093,
  SARV_EACCES = -4092,
  SARV_EAFNOSUPPORT = -4091,
  SARV_EILSEQ = -4090,
  SARV_EINVAL = -4089,
  SARV_ENOBUFS = -4088,
  SARV_EPROTO = -4087,
  SARV_EPROTONOSUPPORT = -4086,
};

// Wire constants.
enum {
  SARV_KEY_SIZE = 32,
  SARV_TAG_SIZE = 16,
  // Header byte + at least one counter byte + tag.
  SARV_PACKET_MIN_SIZE = 18,
  // Header byte + eight counter bytes + tag: the most a packet adds to its payload.
  SARV_PACKET_MAX_OVERHEAD = 25,

  SARV_CREDENTIALS_STORED_SIZE = 192,
  SARV_CREDENTIALS_A_SIZE = 24,
  SARV_CREDENTIALS_C_SIZE = 24,
  SARV_CREDENTIALS_D_SIZE = 96,

  SARV_HELLO_TYPE_TARGET = 2,  // TCP connection or UDP channel to a target
  SARV_HELLO_TYPE_DNS = 3,
  SARV_HELLO_TYPE_PING = 4,

  SARV_HELLO_OFFSET_A = 1,
  SARV_HELLO_OFFSET_B = 25,
  SARV_HELLO_OFFSET_C = 33,
  SARV_HELLO_OFFSET_D = 57,
  SARV_HELLO_OFFSET_KEYS = 153,
  SARV_HELLO_OFFSET_TARGET = 249,
  SARV_HELLO_SIZE = 249,         // types 3 and 4
  SARV_HELLO_TARGET_SIZE = 297,  // type 2

  SARV_KEYS_BLOCK_SIZE = 96,
  SARV_KEYS_PLAINTEXT_SIZE = 78,
  SARV_TARGET_BLOCK_SIZE = 48,
  SARV_TARGET_PLAINTEXT_SIZE = 30,

  SARV_TARGET_FAMILY_IPV4 = 1,
  SARV_TARGET_FAMILY_IPV6 = 2,
};

// The credential record as parsed from its 192-byte stored form.
typedef struct sarv_credentials {
  uint8_t a[SARV_CREDENTIALS_A_SIZE];
  uint64_t b;
  uint8_t c[SARV_CREDENTIALS_C_SIZE];
  uint8_t d[SARV_CREDENTIALS_D_SIZE];
  uint8_t k[SARV_KEY_SIZE];  // seals both hello blocks
} sarv_credentials;

// The channel keys a hello carries; flag is 1 when the keys are present.
typedef struct sarv_keys {
  uint8_t upstream[SARV_KEY_SIZE];
  uint8_t downstream[SARV_KEY_SIZE];
  int32_t flag;
} sarv_keys;

// One direction of one channel. The key is borrowed, not owned.
typedef struct sarv_codec {
  uint8_t header;
  uint64_t counter;
  uint32_t counter_length;
  const uint8_t* key;
} sarv_codec;

typedef struct sarv_hello {
  uint8_t type;
  uint8_t a[SARV_CREDENTIALS_A_SIZE];
  uint64_t b;
  uint8_t c[SARV_CREDENTIALS_C_SIZE];
  uint8_t d[SARV_CREDENTIALS_D_SIZE];
  uint8_t keys_block[SARV_KEYS_BLOCK_SIZE];
  uint8_t target_block[SARV_TARGET_BLOCK_SIZE];  // type 2 only
} sarv_hello;

// Initialises the crypto library; SARV_EPROTONOSUPPORT when it cannot.
int sarv_init(void);

// The text of a code. Known codes give a fixed text; any other code gives
// "Unknown sarv error %d", valid until the next such call on this thread.
// The caller never releases the result.
const char* sarv_strerror(int code);

// Parses the stored form; SARV_ENOBUFS when len is below 192. Returns the
// number of bytes read (184).
int sarv_credentials_read(const void* src, size_t len, sarv_credentials* out);

// Fills both keys with fresh random bytes when with_keys is non-zero; sets
// the flag to with_keys.
int sarv_keys_init(sarv_keys* keys, int with_keys);

// Resets the state to counter 0 and binds the 32-byte key.
int sarv_codec_init(sarv_codec* codec, const uint8_t* key);

// Seals len bytes as one packet into out; returns its length (len + n + 17).
// in and out may overlap. The counter advances even when the call fails.
int sarv_encode(sarv_codec* codec, const void* in, size_t len, void* out, size_t capacity);

// Opens one packet into out; returns the plaintext length. out needs room
// for the plaintext and the tag (len - 1 - n bytes). in and out may overlap.
int sarv_decode(sarv_codec* codec, const void* in, size_t len, void* out, size_t capacity);

// Builds a hello of type 3 (DNS channel) or 4 (ping); SARV_EINVAL for any
// other type.
int sarv_hello_init(sarv_hello* hello, const sarv_credentials* credentials,
                    const sarv_keys* keys, uint8_t type);

// Builds a hello of type 2 whose target block seals target, an AF_INET or
// AF_INET6 socket address.
int sarv_hello_init_target(sarv_hello* hello, const sarv_credentials* credentials,
                           const sarv_keys* keys, const struct sockaddr* target);

// Writes the first 249 bytes of the wire form; returns 249.
int sarv_hello_write(const sarv_hello* hello, void* out, size_t capacity);

// The length of a hello of type 3 or 4 (249); out is only checked for room.
int sarv_hello_length(const sarv_hello* hello, void* out, size_t capacity);

// Writes the sealed target block at offset 249 of out; returns 297.
int sarv_hello_write_target(const sarv_hello* hello, void* out, size_t capacity);

// Writes the target plaintext (family code, port, address, random filler)
// into 48 bytes of out; returns 48. Only the first 30 of them are sealed.
int sarv_address_write(const struct sockaddr* target, void* out, size_t capacity);

#endif  // KUVO_SARV_SARV_H_
