// Inputs that the fuzzers found to fault, kept as tests.
#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "convert/run/FileConverter.h"
#include "convert/samples/Verification.h"

namespace {

// No tracks and a frame count of 1634074627: the frame count is checked
// against no samples, and the channel buffer of that many floats (6.5 GB)
// was still allocated. Found by FuzzConvert as an out-of-memory; then, with
// the buffer gone, as a slow input: the empty loop over the claimed frames.
const Bytes NoTracksHugeFrameCount = MakeBytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x66, 0x61,
                                                0x72, 0x64, 0x00, 0x00, 0x00, 0x8C});

TEST(FuzzFindings, NoTracksWithAHugeFrameCountConvertsToItsHeader) {
  InputStream in;
  AttachInputBytes(in, NoTracksHugeFrameCount.data(), NoTracksHugeFrameCount.size());
  OutputStream out;
  SampleTable table;
  ConversionResult result = ConvertStream(in, static_cast<int64_t>(NoTracksHugeFrameCount.size()), out, table);
  ASSERT_EQ(result.status, ConversionStatus::Converted) << (FailureText(result.failure) ? FailureText(result.failure) : "");
  // Version 3, no tracks, the frame count copied, the shift 15.
  EXPECT_EQ(Hex(out.buffer), "03 00 00 00 00 00 03 00 66 61 0F");
  InputStream back;
  AttachInputBytes(back, out.buffer.data(), out.buffer.size());
  DecodeError error;
  EXPECT_TRUE(VerifyConversion(back, table.View(), error)) << error.message;
}

TEST(FuzzFindings, NoTracksWithAHugeFrameCountNeedsNoMemoryForIt) {
#ifdef ZOR_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "an address space limit can't be set under AddressSanitizer, which reserves terabytes";
#elif defined(ZOR_UNDER_THREAD_SANITIZER)
  GTEST_SKIP() << "an address space limit can't be set under ThreadSanitizer, whose allocator and shadow "
                  "are mapped at fixed addresses terabytes wide";
#else
  TempDir dir;
  WriteFileBytes(dir.path / "a.zor", NoTracksHugeFrameCount);
  RunOptions options;
  options.memoryLimit = 512LL << 20;
  ProcessResult result = RunProgram(ConverterPath, {}, dir.path, options);
  EXPECT_EQ(result.output, "ZorConverter v2.01\nCompressing a.zor\n");
  EXPECT_EQ(Hex(ReadFileBytes(dir.path / "a.zor")), "03 00 00 00 00 00 03 00 66 61 0F");
#endif
}

}  // namespace
