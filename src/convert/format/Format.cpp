/*
 * Packs a sample into 20 little-endian bytes: four rotation words, then three floats' bits from
 * byte 8.
 */
#include "convert/format/Format.h"

void EncodeRawSample(const RawSample& sample, uint8_t* bytes) {
  for (int c = 0; c < 4; ++c) StoreU16(bytes + 2 * c, static_cast<uint16_t>(sample.rotation[c]));
  for (int c = 0; c < 3; ++c) StoreU32(bytes + 8 + 4 * c, BitsFromFloat(sample.translation[c]));
}
