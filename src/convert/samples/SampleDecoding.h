// The decoding of raw version-2 samples into the sample table's layout, with
// the rotation test and the largest translation magnitude on the way.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes count whole frames of raw samples, the first of them frame first,
// into their places in values (laid out as SampleTable's, with frames per
// channel), and raises largest to the largest translation magnitude among
// them; a NaN never raises it. False when any sample's rotation fails: what
// values and largest then hold is of no use.
bool DecodeSampleFrames(const uint8_t* raw, uint64_t first, uint64_t count, uint32_t trackCount, uint64_t frames,
                        float* values, float& largest);
// The same for trackCount tracks of wider frames: frame f's samples of them
// start at raw + f * frameBytes.
bool DecodeSampleColumns(const uint8_t* raw, size_t frameBytes, uint64_t first, uint64_t count, uint32_t trackCount,
                         uint64_t frames, float* values, float& largest);
// The rotation test and the largest translation magnitude of count raw
// samples one after the other, nothing decoded: false when a rotation fails.
bool ScanSamples(const uint8_t* raw, uint64_t count, float& largest);
