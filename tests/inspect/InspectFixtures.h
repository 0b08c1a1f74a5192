// Data files for the ZorInspect tests, and their expected texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inspect/Inspect.h"
#include "support/Fixtures.h"

// Two tracks of 10 frames: "hip" holds still; the second, named with an
// unprintable byte and a quote, turns r0 by 100 a frame and moves t0 by 0.25.
Bytes SmallVersion2();
// One track "A", one frame: the smallest file with every channel a data interval,
// as version 2 (33 bytes) and as its conversion (58 bytes).
Bytes WorkedVersion2();
Bytes WorkedVersion3();
// The version-3 form, made by the converter in memory.
// Byte offset of the stored word of one frame in a data interval of a decoded file.
uint64_t TranslationDataValueOffset(const DataFile& file, uint32_t track, int channel, uint64_t frame);
// Moves that word of a version-3 file's bytes by steps; false when the bytes don't decode.
bool MoveDataValue(Bytes& bytes, uint32_t track, int channel, uint64_t frame, int steps);

// A program's output cut into its lines, without their line ends.
std::vector<std::string> Lines(const std::string& text);
bool StartsWith(const std::string& text, const std::string& start);
// Where text stops being text an XML parser takes: a byte that starts no
// valid UTF-8 character (overlong forms, surrogates and code points past
// U+10FFFF included), a control character other than tab, line feed and
// carriage return, or an "&" that starts no entity. npos when there is none.
size_t FirstNonXmlText(const std::string& text);

extern const char* const SmallVersion2Summary;
extern const char* const SmallVersion3Summary;
extern const char* const SmallComparison;
extern const char* const SmallVersion2Csv;
extern const char* const SmallVersion3Csv;
