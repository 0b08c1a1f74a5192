// The check of a fresh conversion against the samples it was made from, and
// the bound on each value that the encoding promises and the check holds it
// to.
#pragma once

#include <cstdint>

#include "convert/format/Decoder.h"
#include "convert/format/Streams.h"
#include "convert/samples/SampleView.h"

// Reads a version-3 form back and checks it against the samples it was made
// from: every count, the frames of every channel, and every value within the
// bound the encoding promises. False, with the fault in error, on a mismatch.
// The values are checked as they are read, with no copy of the track.
bool VerifyConversion(InputStream& in, const SampleView& samples, DecodeError& error);
// The parts of VerifyConversion, for a result that is checked piece by piece
// where the decoder stands: the file header with the translation shift, and
// the block of one track of the view (counted from 0 in it).
bool VerifyHeader(Decoder& decoder, const SampleView& samples);
bool VerifyTrackBlock(Decoder& decoder, const SampleView& samples, uint32_t track);
// The largest distance from its sample that a decoded value may have.
double ValueBound(float tolerance, float scale, float sample);
// True when a stored word is as near its sample as the encoding promises; a
// sample that is not a number must have been stored as 0.
bool DecodedWithinBound(int16_t quantized, float scale, float tolerance, float sample);
