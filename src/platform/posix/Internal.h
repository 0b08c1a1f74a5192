// What the POSIX files of the file layer share.
#pragma once

#include <sys/stat.h>

#include "platform/Platform.h"

namespace posix {

FileState StateFromStat(const struct stat& info);

}  // namespace posix
