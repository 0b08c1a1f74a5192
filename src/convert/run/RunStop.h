// The one place where the run stops, with what standard error says of it.
#pragma once

#include <string>

#include "convert/samples/Failure.h"

// Where the run stops (a data file's or a directory's path as printed), for
// the line on standard error that says why; and what "temp.zor" then holds.
void NoteWhereTheRunStops(const std::string& path);
void NoteTemporaryFileHolds(const char* what);

// Prints the failure's reason, then "convert error\n", and ends the process
// with exit status 1. Standard error says where and why in words of its own.
[[noreturn]] void FailConversion(Failure failure = Failure::None);
