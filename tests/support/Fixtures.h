// Small data files built in the tests, and temporary directories for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "convert/Format.h"

using Bytes = std::vector<uint8_t>;

Bytes MakeBytes(std::initializer_list<int> values);
std::string Hex(const Bytes& bytes);

RawSample Sample(int r0, int r1, int r2, int r3, float t0 = 0.0f, float t1 = 0.0f, float t2 = 0.0f);
// The identity rotation, which passes the rotation test.
RawSample StillSample(float t0 = 0.0f, float t1 = 0.0f, float t2 = 0.0f);

// A version-2 file; samples are frame-major (frame 0's tracks, then frame 1's).
Bytes BuildVersion2(const std::vector<std::string>& names, int32_t frameCount, const std::vector<RawSample>& samples);

// The version-3 form of a version-2 file, converted in memory; the test fails
// (with the reason) when the file does not convert.
Bytes ConvertInMemory(const Bytes& version2);

Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);

// A fresh directory under the system's temporary directory, removed with its contents.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};
