// What failed under a reason line, or why a file is passed over, in the
// system's words on standard error, in the form compressors use:
// "ZorConverter: PATH: what failed: the system's reason" (for instance
// "ZorConverter: anims/a.zor: cannot write the new file beside it: No space
// left on device"). Standard output keeps the program's fixed lines.
#pragma once

#include <string>

#include "convert/run/RunSink.h"
#include "platform/Platform.h"

// What failed and the system's reason ("cannot make a new file beside it:
// Permission denied"); empty where there is no fault.
std::string CauseText(const FileFault& fault);
// The line for a fault on path, without its line end; empty where there is none.
std::string CauseLine(const std::string& path, const FileFault& fault);
// Said on the sink's standard error at once, with a note after it where
// given; nothing where there is no fault.
void TellCause(RunSink& sink, const std::string& path, const FileFault& fault, const char* note = nullptr);
// A want of handles that the run waits out and tries again: told once a run.
void TellHandleWaitOnce(RunSink& sink, const std::string& path, const FileFault& fault);
// Kept until the run stops: told after the line that says where and why
// it stops, where it stops at path (the causes of a file the stop moved
// past are left out), and for "temp.zor".
void NoteCause(const std::string& path, const FileFault& fault);
void TellCausesOfStop(const std::string& stopPath);
