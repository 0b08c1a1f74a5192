#include "BvhImport.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

enum class Channel { XPosition, YPosition, ZPosition, XRotation, YRotation, ZRotation };

struct Joint {
  std::string name;
  double offset[3] = {0.0, 0.0, 0.0};
  std::vector<Channel> channels;
};

// Words separated by white space, with the rest of a line on request (joint
// names may hold spaces).
struct Scanner {
  // Refers to the caller's string, which must outlive the scanner.
  const std::string& text;
  size_t at = 0;

  void SkipSpace() {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  std::string Word() {
    SkipSpace();
    size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return text.substr(start, at - start);
  }
  std::string RestOfLine() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t start = at;
    while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
    size_t end = at;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
  }
  // A count: digits alone, at most limit; false for anything else ("nan",
  // "-1", "2.5", a number beyond limit), with the word kept for the message.
  bool Count(int64_t limit, int64_t& value, std::string& word) {
    word = Word();
    if (word.empty() || word.size() > 18) return false;
    value = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return value <= limit;
  }
  size_t Left() const { return text.size() - at; }
  bool Number(double& value) {
    std::string word = Word();
    if (word.empty()) return false;
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    return end && *end == '\0';
  }
};

bool ParseChannel(const std::string& word, Channel& channel) {
  static const struct {
    const char* name;
    Channel channel;
  } Names[] = {{"Xposition", Channel::XPosition}, {"Yposition", Channel::YPosition},
               {"Zposition", Channel::ZPosition}, {"Xrotation", Channel::XRotation},
               {"Yrotation", Channel::YRotation}, {"Zrotation", Channel::ZRotation}};
  for (const auto& entry : Names) {
    if (word == entry.name) {
      channel = entry.channel;
      return true;
    }
  }
  return false;
}

bool ParseOffset(Scanner& in, double offset[3], std::string& error) {
  if (in.Word() != "OFFSET") {
    error = "OFFSET expected";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!in.Number(offset[i])) {
      error = "bad OFFSET";
      return false;
    }
  }
  return true;
}

// The body of a ROOT or JOINT after its name, up to and with its closing brace.
bool ParseJoint(Scanner& in, const std::string& name, std::vector<Joint>& joints, std::string& error) {
  if (in.Word() != "{") {
    error = "{ expected after " + name;
    return false;
  }
  Joint joint;
  joint.name = name;
  if (!ParseOffset(in, joint.offset, error)) return false;
  if (in.Word() != "CHANNELS") {
    error = "CHANNELS expected in " + name;
    return false;
  }
  int64_t count;
  std::string countText;
  if (!in.Count(6, count, countText)) {
    error = "bad channel count " + (countText.empty() ? std::string("(none)") : countText) + " in " + name + " (0 to 6)";
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    Channel channel;
    std::string word = in.Word();
    if (!ParseChannel(word, channel)) {
      error = "unknown channel " + word + " in " + name;
      return false;
    }
    joint.channels.push_back(channel);
  }
  joints.push_back(joint);
  for (;;) {
    std::string word = in.Word();
    if (word == "}") return true;
    if (word == "JOINT") {
      std::string child = in.RestOfLine();
      if (!ParseJoint(in, child, joints, error)) return false;
    } else if (word == "End") {
      in.Word();  // "Site"
      double ignored[3] = {0.0, 0.0, 0.0};
      if (in.Word() != "{" || !ParseOffset(in, ignored, error) || in.Word() != "}") {
        if (error.empty()) error = "bad End Site in " + name;
        return false;
      }
    } else {
      error = "unexpected " + (word.empty() ? std::string("end of file") : word) + " in " + name;
      return false;
    }
  }
}

constexpr double DegreesToRadians = 3.14159265358979323846 / 180.0;

// Samples of one clip (frames times joints): its version-2 file stays under
// 1.3 GiB, and joints without channels, which cost no text a frame, can't
// make a small file ask for more.
constexpr uint64_t MaxSamples = uint64_t(1) << 26;

}  // namespace

BvhImport ImportBvh(const std::string& text, double translationScale) {
  BvhImport result;
  std::string& error = result.error;
  Scanner in{text};
  if (in.Word() != "HIERARCHY") {
    error = "HIERARCHY expected";
    return result;
  }
  std::vector<Joint> joints;
  std::string word;
  while ((word = in.Word()) == "ROOT") {
    std::string name = in.RestOfLine();
    if (!ParseJoint(in, name, joints, error)) return result;
  }
  if (word != "MOTION" || joints.empty()) {
    error = joints.empty() ? "no joints" : "MOTION expected";
    return result;
  }
  if (joints.size() > 65535) {
    error = "more than 65535 joints";
    return result;
  }
  int64_t frames;
  double frameTime;
  if (in.Word() != "Frames:") {
    error = "bad MOTION header: Frames: expected";
    return result;
  }
  if (!in.Count(2147483647, frames, word)) {
    error = "bad frame count " + (word.empty() ? std::string("(none)") : word) + " (a whole number up to 2147483647)";
    return result;
  }
  if (in.Word() != "Frame" || in.Word() != "Time:" || !in.Number(frameTime)) {
    error = "bad MOTION header: Frame Time: expected";
    return result;
  }
  // Every frame holds a number a channel, each of a byte at least and apart:
  // the count is checked against what is left of the file before anything is kept.
  uint64_t channels = 0;
  for (const Joint& joint : joints) channels += joint.channels.size();
  if (frames > 0 && channels == 0) {
    error = "Frames: " + std::to_string(frames) + " but no joint has a channel";
    return result;
  }
  const uint64_t room = (static_cast<uint64_t>(in.Left()) + 1) / 2;
  if (static_cast<uint64_t>(frames) * channels > room) {
    error = "Frames: " + std::to_string(frames) + " of " + std::to_string(channels) +
            " channels is more than the " + std::to_string(in.Left()) + " bytes after it can hold";
    return result;
  }
  if (static_cast<uint64_t>(frames) * joints.size() > MaxSamples) {
    error = "Frames: " + std::to_string(frames) + " of " + std::to_string(joints.size()) + " joints is more than " +
            std::to_string(MaxSamples) + " samples";
    return result;
  }

  Clip& clip = result.clip;
  for (const Joint& joint : joints) clip.names.push_back(joint.name);
  clip.frameCount = static_cast<int32_t>(frames);
  std::vector<Quaternion> previous(joints.size());
  for (int32_t f = 0; f < clip.frameCount; ++f) {
    for (size_t j = 0; j < joints.size(); ++j) {
      const Joint& joint = joints[j];
      double position[3] = {joint.offset[0], joint.offset[1], joint.offset[2]};
      // Rotations compose in the order the joint lists its channels.
      Quaternion rotation;
      for (Channel channel : joint.channels) {
        double value;
        if (!in.Number(value)) {
          error = "frame " + std::to_string(f) + " is short";
          return result;
        }
        if (!std::isfinite(value)) {
          error = "frame " + std::to_string(f) + " holds a value that is not a finite number";
          return result;
        }
        switch (channel) {
          case Channel::XPosition: position[0] += value; break;
          case Channel::YPosition: position[1] += value; break;
          case Channel::ZPosition: position[2] += value; break;
          case Channel::XRotation: rotation = Multiply(rotation, AxisAngle(1, 0, 0, value * DegreesToRadians)); break;
          case Channel::YRotation: rotation = Multiply(rotation, AxisAngle(0, 1, 0, value * DegreesToRadians)); break;
          case Channel::ZRotation: rotation = Multiply(rotation, AxisAngle(0, 0, 1, value * DegreesToRadians)); break;
        }
      }
      rotation = Normalized(rotation);
      // The first frame takes the side with a non-negative real part; later
      // frames stay on the side of the frame before.
      Quaternion reference = f == 0 ? Quaternion() : previous[j];
      rotation = NearestTo(rotation, reference);
      previous[j] = rotation;
      // Kept as read: a count that the numbers don't bear out costs nothing up front.
      RawSample sample;
      StoreRotation(rotation, sample);
      for (int i = 0; i < 3; ++i) sample.translation[i] = static_cast<float>(position[i] * translationScale);
      clip.samples.push_back(sample);
    }
  }
  return result;
}
