// Arbitrary bytes as a version-2 source, converted in memory. Whatever the
// bytes, the conversion must not crash; when it says it converted, its output
// must decode back to the samples it read. Converted again with its samples
// held raw and decoded a track at a time, and again a group of one track at
// a time, it must end the same way with the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/run/FileConverter.h"
#include "convert/samples/Verification.h"
#include "convert/search/Emission.h"

namespace {

ConversionResult Convert(const uint8_t* data, size_t size, uint64_t budget, uint64_t cached, OutputStream& out,
                         SampleTable& table) {
  InputStream in;
  AttachInputBytes(in, data, size);
  table.budgetBytes = budget;
  table.cachedBytes = cached;
  return ConvertStream(in, static_cast<int64_t>(size), out, table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OutputStream out;  // in memory
  SampleTable table;
  const ConversionResult result = Convert(data, size, DefaultSampleBudget, DefaultCachedSampleBytes, out, table);
  // Budgets of a byte: one track at a time, whatever its length.
  const uint64_t held[][2] = {{DefaultSampleBudget, 1}, {1, 1}};
  for (const auto& budgets : held) {
    OutputStream again;
    SampleTable other;
    const ConversionResult second = Convert(data, size, budgets[0], budgets[1], again, other);
    if (second.status != result.status || second.failure != result.failure || again.buffer != out.buffer) {
      std::fprintf(stderr, "held with budgets of %llu and %llu bytes, the conversion ends otherwise\n",
                   static_cast<unsigned long long>(budgets[0]), static_cast<unsigned long long>(budgets[1]));
      std::abort();
    }
  }
  if (result.status != ConversionStatus::Converted) return 0;
  InputStream back;
  AttachInputBytes(back, out.buffer.data(), out.buffer.size());
  DecodeError error;
  if (!VerifyConversion(back, table.View(), error)) {
    std::fprintf(stderr, "the converted form fails its verification at byte %llu: %s\n",
                 static_cast<unsigned long long>(error.offset), error.message.c_str());
    std::abort();
  }
  return 0;
}
