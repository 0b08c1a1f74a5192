// Converting one data file from version 2 to version 3 in place.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* TempFileName = "temp.zor";
constexpr float MinTolerance = 1.0f / 32768.0f;  // 2^-15
// No shift from 1 to 15 can carry a translation of this magnitude or more.
constexpr float TranslationLimit = 16384.0f;

struct TranslationShift {
  int bitCount = 0;   // bits of the integer part of the largest translation magnitude
  uint8_t shift = 15; // fraction bits of the translation channels
  float scale = 32767.0f;
};

// For a largest magnitude below TranslationLimit (NaN counts as 0).
TranslationShift ComputeTranslationShift(float largestMagnitude);
float ComputeTolerance(uint8_t shift);
// True when the sample's rotation is unusable and the conversion must stop.
bool RotationFails(float q0, float q1, float q2, float q3);

// Prints its reason (when given) on a line of its own, then "convert error\n",
// and ends the process with exit status 1.
[[noreturn]] void FailConversion(const char* reason = nullptr);

void ConvertFile(const std::string& path);
