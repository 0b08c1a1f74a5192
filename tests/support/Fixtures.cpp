/*
 * Converts files in memory and gives tests temporary directories that disappear with their TempDir
 * object.
 */
#include "support/Fixtures.h"

#include <atomic>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

Bytes ConvertInMemory(const Bytes& version2) {
  Bytes version3;
  ConversionResult result = ConvertBytes(version2, version3);
  EXPECT_EQ(result.status, ConversionStatus::Converted) << (FailureText(result.failure) ? FailureText(result.failure) : "");
  return version3;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // create_directory returns false when the name is taken; the next attempt then has a new
    // number and count.
    auto candidate = base / ("zortest-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(candidate)) {
      path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure there and doesn't throw from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}
