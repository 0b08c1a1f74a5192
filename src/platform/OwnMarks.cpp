/*
 * Makes and checks file names that carry a keyed mark. NewOwnName joins a random part with an HMAC
 * over the directory's identity and that part; HasOwnMark computes the mark again from the name
 * and compares. Both reach the key through NameMark, StartMark and RunKey, which keeps it for the
 * process once known. Making a name may create a missing key, checking one never does.
 */
#include "platform/OwnMarks.h"

#include <cstring>

namespace {

struct KeyHeld {
  uint8_t key[KeyBytes];
  bool known = false;
  bool tried = false;         // looked for
  bool triedToMake = false;  // looked for with the state directory and the key made where missing
};

KeyHeld& TheKey() {
  static KeyHeld held;
  return held;
}

void StoreU64(uint8_t* at, uint64_t value) {
  // Lowest byte first on every machine: 0x0102 is stored as 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr size_t NameMarkBytes = 8;

// The hexadecimal mark of a random part in a directory; empty without a key
// or where the directory's identity can't be had.
std::string NameMark(const Directory& directory, const std::string& random, bool create) {
  FileIdentity identity;
  HmacSha256 mac;
  if (!GetDirectoryIdentity(directory, identity) || !StartMark(mac, "new file", create)) return std::string();
  uint8_t fields[16];
  StoreU64(fields, identity.device);
  StoreU64(fields + 8, identity.index);
  AddToHmac(mac, fields, sizeof fields);
  AddToHmac(mac, random.data(), random.size());
  uint8_t digest[Sha256Bytes];
  FinishHmac(mac, digest);
  static const char Digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < NameMarkBytes; ++i) {
    text += Digits[digest[i] >> 4];
    text += Digits[digest[i] & 15];
  }
  return text;
}

}  // namespace

const uint8_t* RunKey(bool create) {
  KeyHeld& held = TheKey();
  if (held.known) return held.key;
  // A miss is remembered: after a lookup without create, only a call with create tries again;
  // after a failed one with create, every later call gets null.
  if (held.triedToMake || (held.tried && !create)) return nullptr;
  held.tried = true;
  held.triedToMake = create;
  const Directory& state = StateDirectory(create);
  if (!IsOpen(state)) return nullptr;
  if (!ReadKeyIn(state, held.key) && create) {
    uint8_t fresh[KeyBytes];
    // Where another run made one meanwhile, its key is the one read.
    if (RandomBytes(fresh, sizeof fresh)) CreateKeyIn(state, fresh);
    std::memset(fresh, 0, sizeof fresh);
  }
  held.known = ReadKeyIn(state, held.key);
  return held.known ? held.key : nullptr;
}

bool StartMark(HmacSha256& mac, const char* tag, bool create) {
  const uint8_t* key = RunKey(create);
  if (!key) return false;
  StartHmac(mac, key, KeyBytes);
  // The tag's closing zero is hashed too, so "a" followed by "bc" differs from "ab" followed by
  // "c".
  AddToHmac(mac, tag, std::strlen(tag) + 1);
  return true;
}

std::string NewOwnName(const Directory& directory) {
  const std::string random = RandomSuffix();
  const std::string mark = NameMark(directory, random, true);
  return std::string(NewPrefix) + random + (mark.empty() ? "" : "-" + mark);
}

bool HasOwnMark(const Directory& directory, const std::string& name) {
  const size_t prefix = std::strlen(NewPrefix);
  if (name.compare(0, prefix, NewPrefix) != 0) return false;
  // Searched from past the prefix; the random part must hold no dash of its own.
  const size_t dash = name.find('-', prefix);
  if (dash == std::string::npos) return false;
  const std::string mark = NameMark(directory, name.substr(prefix, dash - prefix), false);
  const std::string given = name.substr(dash + 1);
  // Without the empty test, a name ending at its dash would match when no key is known. SameDigest
  // gets one length for both, so sizes are compared first.
  return !mark.empty() && given.size() == mark.size() &&
         SameDigest(reinterpret_cast<const uint8_t*>(mark.data()), reinterpret_cast<const uint8_t*>(given.data()),
                    mark.size());
}

bool RunKeyKnown() { return RunKey(false) != nullptr; }
