// Decoding one million values of each decodable type, and parsing a GGUF file whose metadata
// holds a 248,320-entry token list (the size of the largest vocabulary the engine serves).
#include <benchmark/benchmark.h>

#include <random>

#include "storage/decode.h"
#include "storage/gguf_file.h"
#include "support/synthetic_image.h"

namespace parvelin {
namespace {

constexpr uint64_t kValues = 1 << 20;

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() & 0x3F);  // keeps half-precision scales finite
  return b;
}

void BM_Decode(benchmark::State& state) {
  const auto type = static_cast<GgmlType>(state.range(0));
  const std::vector<uint8_t> in = random_bytes(*ggml_packed_byte_len(type, kValues));
  std::vector<float> out(kValues);
  for (auto _ : state) {
    auto r = decode_to_f32(type, in, kValues, out);
    benchmark::DoNotOptimize(out.data());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetLabel(std::string(ggml_type_name(type)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Decode)
    ->Arg(0)
    ->Arg(1)
    ->Arg(30)
    ->Arg(6)
    ->Arg(8)
    ->Arg(10)
    ->Arg(12)
    ->Arg(13)
    ->Arg(14)
    ->Arg(100)
    ->Arg(101)
    ->Unit(benchmark::kMicrosecond);

void BM_ParseTokenizerSizedHeader(benchmark::State& state) {
  testing::SyntheticImage image;
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  for (int i = 0; i < 248320; ++i) tokens.push_back("tok" + std::to_string(i)), types.push_back(1);
  image.add_string_array("tokenizer.ggml.tokens", tokens);
  image.add_i32_array("tokenizer.ggml.token_type", types);
  image.add_zero_tensor("output_norm.weight", {2048}, GgmlType::F32);
  const std::vector<uint8_t> bytes = image.build();
  for (auto _ : state) {
    auto file = GgufFile::parse(bytes);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseTokenizerSizedHeader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parvelin

BENCHMARK_MAIN();
