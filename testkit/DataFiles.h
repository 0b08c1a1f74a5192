// Small data files built in memory, for the tests, the fuzzers' seeds and
// the benchmarks: bytes, samples, version-2 files and their conversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/samples/StreamConverter.h"

using Bytes = std::vector<uint8_t>;

Bytes MakeBytes(std::initializer_list<int> values);
std::string Hex(const Bytes& bytes);

RawSample Sample(int r0, int r1, int r2, int r3, float t0 = 0.0f, float t1 = 0.0f, float t2 = 0.0f);
// The identity rotation, which passes the rotation test.
RawSample StillSample(float t0 = 0.0f, float t1 = 0.0f, float t2 = 0.0f);

// A version-2 file; samples are frame-major (frame 0's tracks, then frame 1's).
Bytes BuildVersion2(const std::vector<std::string>& names, int32_t frameCount, const std::vector<RawSample>& samples);

// Converts a version-2 file in memory; version3 holds what was written.
ConversionResult ConvertBytes(const Bytes& version2, Bytes& version3);

Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);
