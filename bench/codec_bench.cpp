// Sealing and opening one packet with the tunnel codec, against the AEAD it
// wraps called directly on the same buffers with the same associated-data and
// nonce sizes: the difference is the codec's own framing.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "kuvo/sarv/sarv.h"

namespace {

// Length of the associated data given to the direct AEAD calls; the codec calls get no associated
// data from this file.
constexpr size_t kAdSize = 29;

struct Buffers {
  // The packet has room for the largest framing the codec adds. `opened` matches the packet size,
  // so decoding is never short of space. The plaintext is a fixed fill.
  explicit Buffers(size_t size) : plain(size, 0x5a), packet(size + SARV_PACKET_MAX_OVERHEAD), opened(packet.size()) {
    // Key, nonce and associated data are random but drawn once per benchmark, so every timed
    // iteration seals or opens identical input.
    randombytes_buf(key, sizeof(key));
    randombytes_buf(nonce, sizeof(nonce));
    randombytes_buf(ad, sizeof(ad));
  }
  std::vector<uint8_t> plain;
  std::vector<uint8_t> packet;
  std::vector<uint8_t> opened;
  uint8_t key[SARV_KEY_SIZE];
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  uint8_t ad[kAdSize];
};

void Finish(benchmark::State& state) {
  // Counts plaintext bytes only, so framing and tag bytes never inflate throughput. For example,
  // 1000 iterations at 1350 bytes report 1,350,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SarvSeal(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  sarv_codec codec;
  sarv_codec_init(&codec, b.key);
  for (auto _ : state) {
    int n = sarv_encode(&codec, b.plain.data(), b.plain.size(), b.packet.data(), b.packet.size());
    benchmark::DoNotOptimize(n);
  }
  Finish(state);
}

void BM_SodiumSeal(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    unsigned long long n = 0;
    // Seals into `packet` with no secret nonce; `n` receives the ciphertext length including the
    // tag.
    crypto_aead_chacha20poly1305_ietf_encrypt(b.packet.data(), &n, b.plain.data(), b.plain.size(), b.ad, sizeof(b.ad),
                                              nullptr, b.nonce, b.key);
    benchmark::DoNotOptimize(n);
  }
  Finish(state);
}

void BM_SarvOpen(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  sarv_codec sealer;
  sarv_codec_init(&sealer, b.key);
  // Sealed once, outside the timed loop. A second codec, initialised with the same key, then opens
  // the packet, so it starts from fresh state rather than the sealer's.
  const int length = sarv_encode(&sealer, b.plain.data(), b.plain.size(), b.packet.data(), b.packet.size());
  sarv_codec opener;
  sarv_codec_init(&opener, b.key);
  for (auto _ : state) {
    // A decode counts as a success only if it returns exactly the plaintext length. Anything else
    // ends the run with an error instead of timing failures.
    int n = sarv_decode(&opener, b.packet.data(), static_cast<size_t>(length), b.opened.data(), b.opened.size());
    if (n != state.range(0)) {
      state.SkipWithError("sarv_decode failed");
      break;
    }
  }
  Finish(state);
}

void BM_SodiumOpen(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(b.packet.data(), &length, b.plain.data(), b.plain.size(), b.ad,
                                            sizeof(b.ad), nullptr, b.nonce, b.key);
  for (auto _ : state) {
    unsigned long long n = 0;
    // A non-zero result means the tag did not verify.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(b.opened.data(), &n, nullptr, b.packet.data(), length, b.ad,
                                                  sizeof(b.ad), b.nonce, b.key) != 0) {
      state.SkipWithError("decrypt failed");
      break;
    }
  }
  Finish(state);
}

// Plaintext sizes in bytes, read back as `state.range(0)`.
#define SIZES Arg(64)->Arg(512)->Arg(1350)->Arg(16384)
BENCHMARK(BM_SarvSeal)->SIZES;
BENCHMARK(BM_SodiumSeal)->SIZES;
BENCHMARK(BM_SarvOpen)->SIZES;
BENCHMARK(BM_SodiumOpen)->SIZES;

}  // namespace

int main(int argc, char** argv) {
  // The codec library must initialise before any benchmark runs. If it fails, the program exits
  // with 1 and runs nothing.
  if (sarv_init() != 0) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
