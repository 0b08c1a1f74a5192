/*
 * Builds version-2 input byte by byte, runs the converter over it in memory, and moves whole files
 * between disk and byte vectors. Sample makes the samples that BuildVersion2 lays out, and its
 * bytes are what ConvertBytes takes. No state is kept between calls, and a file that can't be
 * opened for reading or written raises an exception.
 */
#include "testkit/DataFiles.h"

#include <fstream>
#include <stdexcept>

Bytes MakeBytes(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

std::string Hex(const Bytes& bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string text;
  // The space goes before each byte but the first, so {2, 255} gives "02 FF" and no bytes give an
  // empty string.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += Digits[bytes[i] >> 4];
    text += Digits[bytes[i] & 15];
  }
  return text;
}

RawSample Sample(int r0, int r1, int r2, int r3, float t0, float t1, float t2) {
  RawSample s;
  s.rotation[0] = static_cast<int16_t>(r0);
  s.rotation[1] = static_cast<int16_t>(r1);
  s.rotation[2] = static_cast<int16_t>(r2);
  s.rotation[3] = static_cast<int16_t>(r3);
  s.translation[0] = t0;
  s.translation[1] = t1;
  s.translation[2] = t2;
  return s;
}

RawSample StillSample(float t0, float t1, float t2) { return Sample(0, 0, 0, 32767, t0, t1, t2); }

// Writes version, track count, length-prefixed names without terminator, frame count, then the
// samples. frameCount is stored as given and not compared with samples.size().
Bytes BuildVersion2(const std::vector<std::string>& names, int32_t frameCount, const std::vector<RawSample>& samples) {
  Bytes bytes;
  auto put = [&bytes](const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  };
  uint8_t word[4];
  StoreU32(word, 2);
  put(word, 4);
  StoreU16(word, static_cast<uint16_t>(names.size()));
  put(word, 2);
  for (const std::string& name : names) {
    StoreU16(word, static_cast<uint16_t>(name.size()));
    put(word, 2);
    put(name.data(), name.size());
  }
  StoreU32(word, static_cast<uint32_t>(frameCount));
  put(word, 4);
  for (const RawSample& sample : samples) {
    uint8_t raw[RawSampleBytes];
    EncodeRawSample(sample, raw);
    put(raw, sizeof raw);
  }
  return bytes;
}

ConversionResult ConvertBytes(const Bytes& version2, Bytes& version3) {
  InputStream in;
  AttachInputBytes(in, version2.data(), version2.size());
  OutputStream out;  // in memory
  SampleTable table;
  ConversionResult result = ConvertStream(in, static_cast<int64_t>(version2.size()), out, table);
  // The buffer is handed over whatever the result, so after a failed conversion version3 holds the
  // part written until then.
  version3 = std::move(out.buffer);
  return result;
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}
