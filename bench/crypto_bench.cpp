// Ratchet encrypt + decrypt against raw ChaCha20-Poly1305 seal + open of the
// same sizes; prints the ratchet's share of the raw throughput at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <openssl/aead.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/ratchet.hpp"

namespace {

using namespace kavlo;
using namespace kavlo::crypto;

// Builds the same key on every call, byte i being i * 13 + 1 (1, 14, 27, ...), so sender, receiver
// and the raw AEAD context all start from one secret and every run repeats.
SecretKey fixed_secret() {
  SecretKey k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(i * 13 + 1);
  return k;
}

// A receiving state whose receiving chain is the sender's sending chain, so
// the client's own ratchet_decrypt opens what ratchet_encrypt sealed.
RatchetState mirror_of(const RatchetState& sender) {
  RatchetState receiver = ratchet_init_initiator(fixed_secret());
  receiver.chain_recv = sender.chain_send;
  receiver.dh_remote = sender.dh_self->public_key;
  return receiver;
}

void BM_Ratchet(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  RatchetState sender = ratchet_init_initiator(fixed_secret());
  // The mirror is taken before any message is sealed, so the receiver starts from the sender's
  // sending chain as it stands at the start.
  RatchetState receiver = mirror_of(sender);
  const Bytes payload(size, 0x5A);
  for (auto _ : state) {
    auto m = ratchet_encrypt(sender, payload, MessageType::Data);
    auto plain = ratchet_decrypt(receiver, *m);
    if (!plain) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain->data());
  }
  // Each iteration both seals and opens, but only the payload size is counted once; BM_RawAead
  // counts the same way, so the ratio compares like with like.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_RawAead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const SecretKey key = fixed_secret();
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_init(&ctx, EVP_aead_chacha20_poly1305(), key.data(), key.size(), kAeadTagSize, nullptr);
  const Bytes payload(size, 0x5A);
  // The sealed buffer holds the payload plus the tag; the opened buffer holds exactly the payload.
  Bytes sealed(size + kAeadTagSize), opened(size);
  const uint8_t ad = 0x01;
  Nonce nonce{};
  for (auto _ : state) {
    // Bumping the first nonce byte gives each seal a nonce that differs from the one before.
    nonce[0]++;
    size_t n = 0;
    EVP_AEAD_CTX_seal(&ctx, sealed.data(), &n, sealed.size(), nonce.data(), nonce.size(), payload.data(), size,
                      &ad, 1);
    if (!EVP_AEAD_CTX_open(&ctx, opened.data(), &n, opened.size(), nonce.data(), nonce.size(), sealed.data(),
                           sealed.size(), &ad, 1)) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_AEAD_CTX_cleanup(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_Ratchet)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RawAead)->Arg(1024)->Arg(16384);

// Averages the throughput of each benchmark's runs (repetitions included)
// for the closing ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Every plain run adds its bytes_per_second to a per-name sum and count; of the aggregate rows,
  // only "mean" is kept, so median or stddev rows never enter the sum.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "mean") means_[r.run_name.str()] = it->second.value;
        continue;
      }
      auto& [sum, count] = totals_[r.run_name.str()];
      sum += it->second.value;
      ++count;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The library's own mean wins when repetitions produced one; otherwise runs of 100 and 200 give
  // 150. An unknown name gives 0.
  double rate(const std::string& name) const {
    if (auto m = means_.find(name); m != means_.end()) return m->second;
    auto it = totals_.find(name);
    return it == totals_.end() ? 0 : it->second.first / it->second.second;
  }

 private:
  // Benchmark name to (sum of throughputs, number of runs).
  std::map<std::string, std::pair<double, int>> totals_;
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the Arg values registered for both benchmarks, e.g. "BM_Ratchet/1024".
  for (const char* size : {"1024", "16384"}) {
    double ratchet = reporter.rate(std::string("BM_Ratchet/") + size);
    double raw = reporter.rate(std::string("BM_RawAead/") + size);
    // A benchmark that was filtered out or never reported leaves 0 here; skipping it avoids
    // dividing by zero.
    if (ratchet <= 0 || raw <= 0) continue;
    // For example, 700 MB/s against 1000 MB/s prints 70.0%; "%%" prints the percent sign.
    std::printf("ratchet / raw AEAD throughput at %s bytes: %.1f%%%s\n", size, 100.0 * ratchet / raw,
                std::string(size) == "16384" ? " (target >= 70%)" : "");
  }
  benchmark::Shutdown();
  return 0;
}
