// What the run says where it stops: on standard output the failure's reason
// and "convert error", on standard error where and why in words of its own.
#pragma once

#include <string>

#include "convert/samples/Failure.h"

// Where the run stops (a data file's or a directory's path as printed), for
// the line on standard error that says why; and what "temp.zor" then holds.
void NoteWhereTheRunStops(const std::string& path);
void NoteTemporaryFileHolds(const char* what);

// Prints the failure's reason, then "convert error\n": the last output of a
// run that stops. The process doesn't end here: the stop comes back up the
// walk as the run's outcome, and the driver returns the exit status.
void FailConversion(Failure failure = Failure::None);
