// Arbitrary bytes as a version-2 source, converted in memory. Whatever the
// bytes, the conversion must not crash; when it says it converted, its output
// must decode back to the samples it read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "convert/Decoder.h"
#include "convert/Emission.h"
#include "convert/FileConverter.h"
#include "convert/Format.h"
#include "convert/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputStream in;
  AttachInputBytes(in, data, size);
  OutputStream out;  // in memory
  SampleTable table;
  ConversionResult result = ConvertStream(in, static_cast<int64_t>(size), out, table);
  if (result.status != ConversionStatus::Converted) return 0;
  if (Pending.wordCount != 0) {
    std::fprintf(stderr, "a data interval is still pending after a conversion\n");
    std::abort();
  }
  InputStream back;
  AttachInputBytes(back, out.buffer.data(), out.buffer.size());
  DecodeError error;
  if (!VerifyConversion(back, table, error)) {
    std::fprintf(stderr, "the converted form fails its verification at byte %llu: %s\n",
                 static_cast<unsigned long long>(error.offset), error.message.c_str());
    std::abort();
  }
  return 0;
}
