// The SSE2 form of the sample decoding: four frames of a track at a time,
// their rotation words gathered into rows, widened and scaled, their
// translations transposed into one store of four values per channel, and
// the rotation test made on four samples at once. The frames left over go
// through the plain form. Every value is the plain form's: a rotation value
// is one single-precision product of the raw integer (which converts
// exactly) and the step, and the largest magnitude ignores NaN either way.
#pragma once

#include <cstdint>

#include "convert/format/Format.h"
#include "convert/samples/SampleDecodingPlain.h"
#include "convert/samples/SampleRules.h"
#include "convert/search/Sse2.h"

// The four 16-bit words in the low or the high half, as 32-bit integers.
inline __m128i WidenLow(__m128i words) { return _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16); }
inline __m128i WidenHigh(__m128i words) { return _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16); }

// Their values: the same single-precision products as RotationValue, as a
// 16-bit integer converts exactly.
inline __m128 RotationLanes(__m128i raw) { return _mm_mul_ps(_mm_cvtepi32_ps(raw), _mm_set1_ps(RotationStep)); }

// The rotation words of four samples as rows: components 0 and 1 of all
// four in rows01 (four of each), 2 and 3 in rows23.
struct RotationRows {
  __m128i rows01, rows23;
};

inline RotationRows LoadRotationRows(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3) {
  auto load = [](const uint8_t* raw) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw)); };
  const __m128i low = _mm_unpacklo_epi16(load(s0), load(s1));   // components of samples 0 and 1, paired
  const __m128i high = _mm_unpacklo_epi16(load(s2), load(s3));  // and of samples 2 and 3
  return {_mm_unpacklo_epi32(low, high), _mm_unpackhi_epi32(low, high)};
}

// True where RawRotationFails may hold for one of the four samples:
// -32768 in component 0, 1 or 3, or component 3 within 1 of 0. Nearly every
// sample has neither.
inline bool MayFail(const RotationRows& rows) {
  const __m128i lowest = _mm_set1_epi16(-32768);
  const __m128i shifted = _mm_add_epi16(rows.rows23, _mm_set1_epi16(1));  // within 1 of 0: 0 to 2
  const __m128i nearZero =
      _mm_andnot_si128(_mm_cmpgt_epi16(shifted, _mm_set1_epi16(2)), _mm_cmpgt_epi16(shifted, _mm_set1_epi16(-1)));
  const __m128i third = _mm_or_si128(_mm_cmpeq_epi16(rows.rows23, lowest), nearZero);
  const __m128i componentThree = _mm_set_epi32(-1, -1, 0, 0);
  return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(rows.rows01, lowest), _mm_and_si128(third, componentThree))) !=
         0;
}

// Bytes 4 to 19 of a raw sample: the last two rotation words, then the translation.
inline __m128 TailLanes(const uint8_t* raw) { return _mm_loadu_ps(reinterpret_cast<const float*>(raw + 4)); }

inline bool DecodeSampleFramesSse2(const uint8_t* raw, size_t frameBytes, uint64_t first, uint64_t count,
                                   uint32_t trackCount, uint64_t frames, float* values, float& largest) {
  // The largest magnitude so far, held in a register: one maximum for four
  // values, where one float at a time makes a chain of three dependent
  // comparisons per sample. maxps gives its second operand when the first
  // is NaN, as the plain test keeps largest.
  __m128 most = _mm_set1_ps(largest);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  uint64_t done = 0;
  for (; done + 4 <= count; done += 4) {
    const uint8_t* at = raw + done * frameBytes;
    float* slot = values + first + done;  // channel c of track t at slot[c * frames]
    for (uint32_t t = 0; t < trackCount; ++t, at += RawSampleBytes, slot += frames * ChannelsPerTrack) {
      const RotationRows rows = LoadRotationRows(at, at + frameBytes, at + 2 * frameBytes, at + 3 * frameBytes);
      if (MayFail(rows)) {
        for (int k = 0; k < 4; ++k)
          if (RawRotationFails(DecodeRawSample(at + k * frameBytes).rotation)) return false;
      }
      _mm_storeu_ps(slot, RotationLanes(WidenLow(rows.rows01)));
      _mm_storeu_ps(slot + frames, RotationLanes(WidenHigh(rows.rows01)));
      _mm_storeu_ps(slot + 2 * frames, RotationLanes(WidenLow(rows.rows23)));
      _mm_storeu_ps(slot + 3 * frames, RotationLanes(WidenHigh(rows.rows23)));
      __m128 tail[4];
      for (int k = 0; k < 4; ++k) tail[k] = TailLanes(at + k * frameBytes);
      _MM_TRANSPOSE4_PS(tail[0], tail[1], tail[2], tail[3]);
      for (int c = 0; c < 3; ++c) {
        _mm_storeu_ps(slot + (4 + c) * frames, tail[1 + c]);
        most = _mm_max_ps(_mm_and_ps(tail[1 + c], magnitude), most);
      }
    }
  }
  float lanes[4];
  _mm_storeu_ps(lanes, most);
  for (float lane : lanes)
    if (largest < lane) largest = lane;
  return DecodeSampleFramesPlain(raw + done * frameBytes, frameBytes, first + done, count - done, trackCount, frames,
                                 values, largest);
}

// Four samples at a time, one after the other whatever their tracks: the
// rotation test as above, and one maximum over the translation lanes of
// each sample's tail (its first lane, rotation words, masked to 0).
inline bool ScanSamplesSse2(const uint8_t* raw, uint64_t count, float& largest) {
  __m128 most = _mm_set1_ps(largest);
  const __m128 translation = _mm_castsi128_ps(_mm_set_epi32(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0));
  uint64_t done = 0;
  for (; done + 4 <= count; done += 4, raw += 4 * RawSampleBytes) {
    const RotationRows rows =
        LoadRotationRows(raw, raw + RawSampleBytes, raw + 2 * RawSampleBytes, raw + 3 * RawSampleBytes);
    if (MayFail(rows)) {
      for (int k = 0; k < 4; ++k)
        if (RawRotationFails(DecodeRawSample(raw + k * RawSampleBytes).rotation)) return false;
    }
    for (int k = 0; k < 4; ++k) most = _mm_max_ps(_mm_and_ps(TailLanes(raw + k * RawSampleBytes), translation), most);
  }
  float lanes[4];
  _mm_storeu_ps(lanes, most);
  for (float lane : lanes)
    if (largest < lane) largest = lane;
  return ScanSamplesPlain(raw, count - done, largest);
}
