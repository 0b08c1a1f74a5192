/*
 * Checks the converter's output bytes, the packing of interval headers and raw samples, the
 * rotation step and the streams beneath them. The conversion tests build a version 2 source, run
 * it through ConvertInMemory and compare the bytes or size of the result. The stream tests work in
 * memory or on temporary files; the Linux one swaps an entry of the shared SystemCalls table and
 * must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/run/FileConverter.h"
#include "platform/SystemCalls.h"
#include "support/Fixtures.h"

namespace {

TEST(DataFormat, WorkedExampleIs33BytesAndConvertsTo58) {
  Bytes source = BuildVersion2({"A"}, 1, {Sample(0, 0, 0, 32767, 1.5f, -0.25f, 0.0f)});
  EXPECT_EQ(Hex(source), Hex(MakeBytes({0x02, 0, 0, 0, 0x01, 0, 0x01, 0, 0x41, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0xFF, 0x7F, 0, 0, 0xC0, 0x3F, 0, 0, 0x80, 0xBE, 0, 0, 0, 0})));
  // 16 bytes come before the seven channel blocks of 6 bytes each: 16 + 42 = 58. A block is a
  // count of 2 words, the header of a 1-frame data interval and one value; 1.5 x 16383 is cut to
  // 24574, stored as FE 5F.
  Bytes expected = MakeBytes({0x03, 0, 0, 0, 0x01, 0, 0x01, 0, 0x41, 0x01, 0, 0, 0, 0x0E, 0x0E, 0,
                              0x02, 0, 0x01, 0x02, 0, 0,    0x02, 0, 0x01, 0x02, 0, 0,
                              0x02, 0, 0x01, 0x02, 0, 0,    0x02, 0, 0x01, 0x02, 0xFF, 0x7F,
                              0x02, 0, 0x01, 0x02, 0xFE, 0x5F, 0x02, 0, 0x01, 0x02, 0x01, 0xF0,
                              0x02, 0, 0x01, 0x02, 0, 0});
  ASSERT_EQ(expected.size(), 58u);
  EXPECT_EQ(Hex(ConvertInMemory(source)), Hex(expected));
}

TEST(DataFormat, FileWithoutTracksIsHeaderAndShift15) {
  Bytes source = BuildVersion2({}, 40, {});
  EXPECT_EQ(Hex(ConvertInMemory(source)), "03 00 00 00 00 00 28 00 00 00 0F");
}

TEST(DataFormat, FramelessTracksAreSixteenZeroBytesEach) {
  for (int32_t frames : {0, -1, INT32_MIN}) {
    Bytes source = BuildVersion2({"", "xy"}, frames, {});
    Bytes out = ConvertInMemory(source);
    // Version, track count, two name lengths with the 2 bytes of "xy", and the frame count: 16
    // bytes that the output repeats except for the version, even when the frame count is negative.
    Bytes header(source.begin(), source.begin() + 4 + 2 + 2 + 4 + 4);
    header[0] = 3;
    ASSERT_EQ(out.size(), header.size() + 1 + 32) << frames;
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + header.size())), Hex(header));
    EXPECT_EQ(out[header.size()], 0x0F);
    for (size_t i = header.size() + 1; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

TEST(DataFormat, EmptyNameStaysTwoZeroBytes) {
  Bytes out = ConvertInMemory(BuildVersion2({""}, 0, {}));
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 8)), "03 00 00 00 01 00 00 00");
}

TEST(DataFormat, LongTrackNamesAreCopiedWhole) {
  // 65535 is the most a 16-bit length can state. The zero byte in front would cut short a name
  // handled as a C string.
  for (size_t length : {255u, 256u, 257u, 4096u, 65535u}) {
    std::string name(length, 'n');
    name[0] = '\0';
    name.back() = '\xFF';
    Bytes out = ConvertInMemory(BuildVersion2({name, "b"}, 0, {}));
    ASSERT_EQ(out.size(), 4 + 2 + 2 + length + 2 + 1 + 4 + 1 + 32u);
    EXPECT_EQ(LoadU16(out.data() + 6), length);
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 8 + static_cast<long>(length)), name);
    EXPECT_EQ(LoadU16(out.data() + 8 + length), 1);
    EXPECT_EQ(out[8 + length + 2], 'b');
  }
}

// The low byte holds the frames in 7 bits with the compressed flag on top, the high byte the
// words: 8 frames plus 80 hex give 88, under 02 for two words.
TEST(DataFormat, IntervalHeaderPacksFramesFlagAndWords) {
  EXPECT_EQ(PackIntervalHeader({8, true, 2}), 0x0288);
  EXPECT_EQ(PackIntervalHeader({126, true, 2}), 0x02FE);
  EXPECT_EQ(PackIntervalHeader({125, false, 126}), 0x7E7D);
  IntervalHeader h = UnpackIntervalHeader(0x0586);
  EXPECT_EQ(h.frames, 6);
  EXPECT_TRUE(h.compressed);
  EXPECT_EQ(h.words, 5);
}

TEST(DataFormat, RawSampleIsLittleEndianFieldByField) {
  RawSample s = Sample(-2, 0x1234, -32768, 32767, 1.5f, -0.25f, 2.0f);
  uint8_t raw[RawSampleBytes];
  EncodeRawSample(s, raw);
  EXPECT_EQ(Hex(Bytes(raw, raw + 20)), "FE FF 34 12 00 80 FF 7F 00 00 C0 3F 00 00 80 BE 00 00 00 40");
  RawSample back = DecodeRawSample(raw);
  EXPECT_EQ(back.rotation[0], -2);
  EXPECT_EQ(back.rotation[2], -32768);
  EXPECT_EQ(back.translation[2], 2.0f);
}

TEST(DataFormat, RotationValueIsTheExactProductRoundedOnce) {
  for (int raw = -32768; raw <= 32767; ++raw) {
    // A 16-bit integer times a 24-bit significand fits a double exactly, so the cast is the one
    // rounding. Comparing bits allows no difference in the last place.
    const float expected = static_cast<float>(raw * static_cast<double>(RotationStep));
    ASSERT_EQ(BitsFromFloat(RotationValue(static_cast<int16_t>(raw))), BitsFromFloat(expected)) << raw;
  }
}

TEST(DataFormat, RotationValueUsesSinglePrecisionStep) {
  EXPECT_EQ(static_cast<double>(RotationStep), 3.0518509447574615e-05);
  EXPECT_EQ(RotationValue(32767), 1.0f);
  // The range is not symmetric: the lowest raw value lies just past -1.
  EXPECT_EQ(static_cast<double>(RotationValue(-32768)), -1.000030517578125);
  EXPECT_EQ(RotationValue(0), 0.0f);
}

TEST(OutputStreamPatch, PatchesBufferedAndFlushedWords) {
  // Memory-only: patch inside the buffer.
  OutputStream memory;
  WriteU16(memory, 0);
  WriteU32(memory, 0xAABBCCDD);
  PatchU16(memory, 0, 0x1234);
  EXPECT_EQ(Hex(memory.buffer), "34 12 DD CC BB AA");
}

#ifdef __linux__
// The system's starts of a file's writing to disk, as the stream asks for them.
std::vector<uint64_t>* WritingOutStartedAt = nullptr;
int CountedSyncFileRange(int fd, off64_t at, off64_t length, unsigned int flags) {
  struct stat info;
  // The file's size at the call tells how much had been written by then. Calls with other flags
  // are passed on but not recorded.
  if (WritingOutStartedAt && flags == SYNC_FILE_RANGE_WRITE && fstat(fd, &info) == 0)
    WritingOutStartedAt->push_back(static_cast<uint64_t>(info.st_size));
  return RealSystemCalls.sync_file_range(fd, at, length, flags);
}

// A large output has the system start writing it to disk each WriteOutStep
// while it is written, from its buffer and from finished bytes alike; a
// smaller one never.
TEST(OutputStreamWriteOut, StartsEachStepOfALargeOutput) {
  const Bytes piece(300 << 10, 0x5A);
  // 6 MB, then 21 MB: none, then two steps' starts.
  for (const auto& [pieces, starts] : {std::pair<size_t, size_t>{20, 0}, std::pair<size_t, size_t>{70, 2}}) {
    std::vector<uint64_t> started;
    WritingOutStartedAt = &started;
    SystemCalls.sync_file_range = CountedSyncFileRange;
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    OutputStream out;
    StartOutput(out, file);
    for (size_t i = 0; i < pieces; ++i) {
      WriteFinishedBytes(out, piece.data(), piece.size());
      // Small buffered writes alternate with finished pieces, so both count towards the same step;
      // one round is 307200 + 1000 bytes.
      WriteBytes(out, piece.data(), 1000);
    }
    EXPECT_TRUE(CloseOutput(out));
    // The hook stays through the close, which may still write, and goes before the vector it fills
    // leaves scope.
    ResetSystemCalls();
    WritingOutStartedAt = nullptr;
    const uint64_t total = pieces * (piece.size() + 1000);
    // Each start once a step more than at the last is in the file.
    uint64_t last = 0;
    for (const uint64_t at : started) {
      EXPECT_GE(at, last + WriteOutStep) << pieces << " pieces";
      EXPECT_LT(at, last + WriteOutStep + piece.size() + OutputFlushSize) << pieces << " pieces";
      last = at;
    }
    EXPECT_EQ(started.size(), starts) << pieces << " pieces";
    EXPECT_LT(total - last, WriteOutStep + piece.size() + OutputFlushSize) << pieces << " pieces: the last step";
  }
}
#endif

TEST(InputStreamReads, LargeReadsTakeTheBufferedBytesThenTheFile) {
  const size_t large = DirectReadSize;
  Bytes bytes(12 * large + 777);
  // i * 131 alone repeats every 256 bytes; the second term shifts it every 512, so a neighbouring
  // block read by mistake shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::rewind(file);
  InputStream in;
  AttachInput(in, file, 2 * large);
  // A read or span that the buffer holds leaves the rest there; one that
  // drains it takes the rest from the file itself when it is large, leaving
  // the buffer empty, and through the buffer when it is small.
  struct Step {
    size_t size;
    bool span;
    bool emptyAfter;
  };
  // From a full buffer of 2 * large, the first two steps leave large - 15 bytes, so large + 100
  // drains it and takes the last 115 straight from the file. The final step is smaller than large
  // and goes through the buffer again.
  const Step steps[] = {
      {10, false, false},         {large + 5, false, false}, {large + 100, false, true},
      {3, false, false},          {large, true, false},      {2 * large, true, true},
      {4093, false, false},       {large - 1, false, false}, {2 * large + 1, false, true},
      {large - 1000, true, false},
  };
  Bytes got, scratch(6 * large);
  for (const Step& step : steps) {
    const uint8_t* read = scratch.data();
    if (step.span) {
      // A span need not lie in scratch, so the returned pointer is the one to read from.
      read = ReadSpan(in, scratch.data(), step.size);
      ASSERT_NE(read, nullptr) << step.size;
    } else {
      ASSERT_TRUE(ReadBytes(in, scratch.data(), step.size)) << step.size;
    }
    got.insert(got.end(), read, read + step.size);
    EXPECT_EQ(in.position == in.end, step.emptyAfter) << step.size;
  }
  EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got.size())));
  // A large read past the end fails as the end of the file, not as an error.
  const size_t left = bytes.size() - got.size();
  // The failing read may still store what is left of the file, so scratch must hold the whole
  // request.
  ASSERT_GE(scratch.size(), left + large);
  EXPECT_FALSE(ReadBytes(in, scratch.data(), left + large));
  EXPECT_FALSE(in.failed);
  std::fclose(file);
}

}  // namespace
