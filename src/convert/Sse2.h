// Whether the vector paths of the conversion are built: SSE2 is there on
// every x86-64 processor and, with -msse2, on 32-bit x86. Elsewhere the
// plain loops, which give the same results, are used.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define ZOR_SSE2 1
#include <emmintrin.h>
#else
#define ZOR_SSE2 0
#endif
