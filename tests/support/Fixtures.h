// What the tests add to the shared data files (testkit/DataFiles.h): a
// conversion that fails the test when the file does not convert, and
// temporary directories.
#pragma once

#include <filesystem>

#include "testkit/DataFiles.h"

// The version-3 form of a version-2 file, converted in memory; the test fails
// (with the reason) when the file does not convert.
Bytes ConvertInMemory(const Bytes& version2);

// A fresh directory under the system's temporary directory, removed with its contents.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};
