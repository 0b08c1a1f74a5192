// What proves that a file named like one of this program's own was made by
// a run of this user: a mark keyed with the user's run key, which no one
// else can compute. A new file carries it in its name (bound to its
// directory), a copy of old contents in its record (CopyRecord.h). Anything
// without a mark that verifies is never read from, put back or removed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/Sha256.h"

// The run key, or null where none can be had (no usable state directory).
// With create it is made on this first need: in a state directory made for
// it, where that is missing too.
const uint8_t* RunKey(bool create);

// A keyed hash started with the run key and a tag that says what it marks,
// so that no mark of one kind passes for another. False without a key.
bool StartMark(HmacSha256& mac, const char* tag, bool create);

// A new own file's name in directory: ".ZorConverter-new-RANDOM-MARK", the
// mark over the directory's identity and the random part. Without a key
// the name carries no mark, and no later run will remove the file.
std::string NewOwnName(const Directory& directory);
// True when name in directory carries this user's mark for it.
bool HasOwnMark(const Directory& directory, const std::string& name);
