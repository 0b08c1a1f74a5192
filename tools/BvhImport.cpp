/*
 * Turns the text of a BVH recording into a clip in one forward pass over its words. ImportBvh
 * reads the joint tree first, with ParseJoint calling itself for each child, into a flat list
 * whose order decides both the track numbers and how the motion values are dealt out. It then
 * reads the frames joint by joint and combines the channel values into one rotation and one
 * translation per sample. A single Scanner carries the reading position through the helpers, and
 * parsing stops at the first failure, which is left in a shared error string.
 */
#include "BvhImport.h"

#include <cctype>
#include <cmath>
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
    // At the end of the text this gives an empty word, which the callers treat as a failed match.
    size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return text.substr(start, at - start);
  }
  // Trims trailing blanks but leaves the line end unread: after ROOT, "Left Hand  " gives "Left
  // Hand". An opening brace on the same line would become part of the name.
  std::string RestOfLine() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t start = at;
    while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
    size_t end = at;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
  }
  bool Number(double& value) {
    std::string word = Word();
    if (word.empty()) return false;
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    // The number must fill the whole word: "1.5" passes, while "1.5x" leaves end at the x and
    // fails.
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
  double count;
  // Zero channels are allowed: such a joint takes no motion values and keeps its offset,
  // unrotated, in every frame.
  if (!in.Number(count) || count < 0 || count > 6) {
    error = "bad channel count in " + name;
    return false;
  }
  for (int i = 0; i < static_cast<int>(count); ++i) {
    Channel channel;
    std::string word = in.Word();
    if (!ParseChannel(word, channel)) {
      error = "unknown channel " + word + " in " + name;
      return false;
    }
    joint.channels.push_back(channel);
  }
  // A parent enters the list before its children, which is the depth-first order in which the
  // motion values follow. Hips with children Spine and LeftUpLeg, where Spine holds Neck, gives
  // Hips, Spine, Neck, LeftUpLeg.
  joints.push_back(joint);
  for (;;) {
    std::string word = in.Word();
    // Each nested call consumes its child's closing brace, so a brace seen here belongs to this
    // joint.
    if (word == "}") return true;
    if (word == "JOINT") {
      std::string child = in.RestOfLine();
      if (!ParseJoint(in, child, joints, error)) return false;
    } else if (word == "End") {
      in.Word();  // "Site"
      // An end site becomes no track; its offset is read just to get past it.
      double ignored[3];
      if (in.Word() != "{" || !ParseOffset(in, ignored, error) || in.Word() != "}") {
        // ParseOffset may have set a more exact message, which is kept.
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
  // Several roots may follow one another. The word that ends the loop is the one tested for MOTION
  // below.
  while ((word = in.Word()) == "ROOT") {
    std::string name = in.RestOfLine();
    if (!ParseJoint(in, name, joints, error)) return result;
  }
  if (word != "MOTION" || joints.empty()) {
    error = joints.empty() ? "no joints" : "MOTION expected";
    return result;
  }
  // ClipBytes stores the track count in 16 bits.
  if (joints.size() > 65535) {
    error = "more than 65535 joints";
    return result;
  }
  double frames, frameTime;
  if (in.Word() != "Frames:" || !in.Number(frames) || frames < 0 || frames > 2147483647.0 ||
      in.Word() != "Frame" || in.Word() != "Time:" || !in.Number(frameTime)) {
    error = "bad MOTION header";
    return result;
  }

  // From here on the clip fills up, so a recording that breaks off in a later frame returns a
  // partly filled one. Callers must look at error first.
  Clip& clip = result.clip;
  for (const Joint& joint : joints) clip.names.push_back(joint.name);
  clip.frameCount = static_cast<int32_t>(frames);
  clip.samples.resize(static_cast<size_t>(clip.frameCount) * joints.size());
  std::vector<Quaternion> previous(joints.size());
  for (int32_t f = 0; f < clip.frameCount; ++f) {
    for (size_t j = 0; j < joints.size(); ++j) {
      const Joint& joint = joints[j];
      // Position channels add to the offset and the scale applies to the sum: offset 10, Yposition
      // 2 and scale 0.5 store 6.
      double position[3] = {joint.offset[0], joint.offset[1], joint.offset[2]};
      // Rotations compose in the order the joint lists its channels.
      Quaternion rotation;
      // Each new factor goes on the right, so channels listed as Z, X, Y give the product Z * X *
      // Y.
      for (Channel channel : joint.channels) {
        double value;
        if (!in.Number(value)) {
          error = "frame " + std::to_string(f) + " is short";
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
      // Rounding in the products moves the length slightly off 1, and StoreRotation does not
      // correct that.
      rotation = Normalized(rotation);
      // The first frame takes the side with a non-negative real part; later
      // frames stay on the side of the frame before.
      Quaternion reference = f == 0 ? Quaternion() : previous[j];
      // Against the identity the dot product is simply w, which is how frame 0 gets its
      // non-negative real part.
      rotation = NearestTo(rotation, reference);
      previous[j] = rotation;
      RawSample& sample = clip.samples[static_cast<size_t>(f) * joints.size() + j];
      StoreRotation(rotation, sample);
      for (int i = 0; i < 3; ++i) sample.translation[i] = static_cast<float>(position[i] * translationScale);
    }
  }
  return result;
}
