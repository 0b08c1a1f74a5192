// Converting one data file from version 2 to version 3 in place.
#pragma once

#include <string>

#include "convert/StreamConverter.h"
#include "platform/Platform.h"

constexpr const char* TempFileName = "temp.zor";

// Prints its reason (when given) on a line of its own, then "convert error\n",
// and ends the process with exit status 1.
[[noreturn]] void FailConversion(const char* reason = nullptr);

// Converts one file. Its new contents may wait beside it, to be committed
// with those of the files converted after it; CommitHeldConversions puts
// every waiting one in place, and must be called before the run reports.
void ConvertFile(const Directory& directory, const std::string& name, const std::string& path);
// The same for a path, whose directory is opened for the call.
void ConvertFile(const std::string& path);
void CommitHeldConversions();
// Ends the run with reason once the waiting files are in place.
[[noreturn]] void StopAfterCommits(const char* reason);
// "temp.zor" stays, empty, from one converted file to the next, where each
// conversion would remove it; SettleTemporaryFile removes it as they would
// have. It must be called before the current directory is searched for data
// files and when the run ends.
bool TemporaryFileKept();
void SettleTemporaryFile();
