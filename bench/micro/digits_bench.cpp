// SPDX-License-Identifier: Apache-2.0
// Packing an extension, and unpacking the extension and called-number fields of
// a call record.
#include <benchmark/benchmark.h>

#include "link/digits.h"
#include "micro/micro_env.h"

namespace pbx::bench {
namespace {

void BM_EncodeDigits(benchmark::State& state, const char* text) {
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    const char* volatile input = text;
    benchmark::DoNotOptimize(EncodeDigits(input));
  }
  ReportHeapBlocks(state, allocations);
}
BENCHMARK_CAPTURE(BM_EncodeDigits, extension_101, "101");
BENCHMARK_CAPTURE(BM_EncodeDigits, six_digits_padded, " 123456 ");

// Fields of the sample call record: the extension at byte 9 (3 bytes), the called
// number at byte 37 (13 bytes).
template <std::size_t Bytes, std::size_t At>
void DecodeField(benchmark::State& state) {
  const std::span<const std::uint8_t> field(Env().callRecord.data.data() + At, Bytes);
  const std::int64_t allocations = BenchPlatform::heap().allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(field.data());
    benchmark::DoNotOptimize(DecodeDigits<Bytes>(field));
  }
  ReportHeapBlocks(state, allocations);
}

void BM_DecodeDigits_Extension(benchmark::State& state) {
  DecodeField<3, 9>(state);
}
void BM_DecodeDigits_CalledNumber(benchmark::State& state) {
  DecodeField<13, 37>(state);
}
BENCHMARK(BM_DecodeDigits_Extension);
BENCHMARK(BM_DecodeDigits_CalledNumber);

}  // namespace
}  // namespace pbx::bench
