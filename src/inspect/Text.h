// Text helpers shared by the parts of ZorInspect.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>

// On Windows the formats are those of MinGW's own printf (C99: %zu, %lld),
// not those of the system's msvcrt, which may not know them; the build
// defines __USE_MINGW_ANSI_STDIO=1, and the format checks follow it.
#if defined(__MINGW32__)
#if !defined(__USE_MINGW_ANSI_STDIO) || !__USE_MINGW_ANSI_STDIO
#error "MinGW builds need __USE_MINGW_ANSI_STDIO=1 (see CMakeLists.txt)"
#endif
#define ZOR_PRINTF_FORMAT(a, b) __attribute__((format(__MINGW_PRINTF_FORMAT, a, b)))
#elif defined(__GNUC__)
#define ZOR_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))
#else
#define ZOR_PRINTF_FORMAT(a, b)
#endif

// printf into a string.
std::string FormatText(const char* format, ...) ZOR_PRINTF_FORMAT(1, 2);

// Every line on standard error starts with the program's name:
// "ZorInspect: PATH: what failed: the system's reason" for a file.
void SayFailure(std::ostream& err, const std::string& message);
// A usage error: the problem, and where the usage is (not the whole of it,
// which would bury the problem). Returns the exit status, 2.
int SayUsageError(std::ostream& err, const std::string& problem);
