// The packet codec on arbitrary bytes, both ways. Opened as a packet, the
// input must fail with a codec error or give exactly its body minus the tag,
// within an exactly-sized output buffer; a packet that opens and uses the
// shortest counter must seal back to the same bytes. Sealed as plaintext, it
// must open back to itself, and must not open once any byte is changed.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kuvo/sarv/sarv.h"

namespace {

const uint8_t kKey[SARV_KEY_SIZE] = {
    0x5a, 0x11, 0x7c, 0x03, 0x9e, 0x42, 0xd8, 0x6b, 0x20, 0xf1, 0x37, 0x8c, 0x4d, 0xa6, 0x0e, 0x95,
    0xc2, 0x58, 0x1b, 0x7f, 0xe4, 0x39, 0x86, 0x2d, 0xb0, 0x63, 0x0a, 0xdf, 0x74, 0x19, 0xcb, 0x51};

bool IsCodecError(int r) { return r >= SARV_EOF && r <= SARV_EPROTONOSUPPORT; }

// The counter length an encoder picks for this counter.
uint32_t ShortestCounterLength(uint64_t counter) {
  uint32_t n = 1;
  while (n < 8 && (counter >> (8 * n)) != 0) n++;
  return n;
}

void CheckOpen(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
  sarv_codec codec;
  sarv_codec_init(&codec, kKey);
  int r = sarv_decode(&codec, data, size, out.get(), size);
  if (r < 0) {
    FUZZ_CHECK(IsCodecError(r));
    return;
  }
  uint32_t n = data[0] >> 4;
  FUZZ_CHECK(n >= 1 && n <= 8);
  FUZZ_CHECK(static_cast<size_t>(r) + 1 + n + SARV_TAG_SIZE == size);
  if (codec.counter == 0 || ShortestCounterLength(codec.counter) != n) return;
  sarv_codec sealer;
  sarv_codec_init(&sealer, kKey);
  sealer.counter = codec.counter - 1;
  std::vector<uint8_t> again(size);
  FUZZ_CHECK(sarv_encode(&sealer, out.get(), static_cast<size_t>(r), again.data(), size) ==
             static_cast<int>(size));
  FUZZ_CHECK(memcmp(again.data(), data, size) == 0);
}

void CheckSealAndOpen(const uint8_t* data, size_t size) {
  uint64_t start = 0;
  memcpy(&start, data, size < 8 ? size : 8);
  if (start == UINT64_MAX) start--;  // the encoder never wraps to counter 0
  sarv_codec sealer;
  sarv_codec_init(&sealer, kKey);
  sealer.counter = start;
  size_t sealed_size = size + 1 + ShortestCounterLength(start + 1) + SARV_TAG_SIZE;

  // One byte short: refused, nothing written past the buffer.
  std::unique_ptr<uint8_t[]> too_small(new uint8_t[sealed_size - 1]);
  FUZZ_CHECK(sarv_encode(&sealer, data, size, too_small.get(), sealed_size - 1) == SARV_ENOBUFS);

  sealer.counter = start;
  std::unique_ptr<uint8_t[]> packet(new uint8_t[sealed_size]);
  FUZZ_CHECK(sarv_encode(&sealer, data, size, packet.get(), sealed_size) ==
             static_cast<int>(sealed_size));

  sarv_codec opener;
  sarv_codec_init(&opener, kKey);
  std::unique_ptr<uint8_t[]> plain(new uint8_t[sealed_size]);
  int r = sarv_decode(&opener, packet.get(), sealed_size, plain.get(), sealed_size);
  FUZZ_CHECK(r == static_cast<int>(size));
  FUZZ_CHECK(opener.counter == start + 1);
  FUZZ_CHECK(size == 0 || memcmp(plain.get(), data, size) == 0);

  size_t position = size == 0 ? 0 : data[size - 1] % sealed_size;
  packet[position] ^= 0x01;
  sarv_codec_init(&opener, kKey);
  r = sarv_decode(&opener, packet.get(), sealed_size, plain.get(), sealed_size);
  FUZZ_CHECK(r < 0 && IsCodecError(r));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(sarv_init() == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckOpen(data, size);
  CheckSealAndOpen(data, size);
  return 0;
}
