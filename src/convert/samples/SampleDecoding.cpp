// The sample decoding of a version-2 body: raw samples, frame-major, into
// the sample table's channels, with the rotation test and the largest
// translation magnitude. Two forms that give the same values: the SSE2 one
// where Sse2.h builds it, the plain twin everywhere else.
#include "convert/samples/SampleDecoding.h"
#include "convert/samples/SampleDecodingPlain.h"
#include "convert/search/Sse2.h"
#if ZOR_SSE2
#include "convert/samples/SampleDecodingSse2.h"
#endif

bool DecodeSampleFrames(const uint8_t* raw, uint64_t first, uint64_t count, uint32_t trackCount, uint64_t frames,
                        float* values, float& largest) {
  return DecodeSampleColumns(raw, size_t{trackCount} * RawSampleBytes, first, count, trackCount, frames, values,
                             largest);
}

bool DecodeSampleColumns(const uint8_t* raw, size_t frameBytes, uint64_t first, uint64_t count, uint32_t trackCount,
                         uint64_t frames, float* values, float& largest) {
#if ZOR_SSE2
  return DecodeSampleFramesSse2(raw, frameBytes, first, count, trackCount, frames, values, largest);
#else
  return DecodeSampleFramesPlain(raw, frameBytes, first, count, trackCount, frames, values, largest);
#endif
}

bool ScanSamples(const uint8_t* raw, uint64_t count, float& largest) {
#if ZOR_SSE2
  return ScanSamplesSse2(raw, count, largest);
#else
  return ScanSamplesPlain(raw, count, largest);
#endif
}
