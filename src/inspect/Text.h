// Text helpers shared by the parts of ZorInspect.
#pragma once

#include <string>

// printf into a string.
std::string FormatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
