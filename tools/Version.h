// The version that the helper programs report: the converter's own.
#pragma once

#include "driver/CommandLine.h"

// "v2.01", from the converter's banner "ZorConverter v2.01".
inline const char* ToolVersion() { return Banner + sizeof "ZorConverter"; }
