// The one switch between the SSE2 kernels and their plain twins. SSE2 is
// there on every x86-64 processor and, with -msse2, on 32-bit x86; building
// with ZOR_FORCE_SCALAR (the CMake option of that name) uses the plain twins
// everywhere, so that they stay built and tested. Both forms give the same
// results bit for bit.
#pragma once

#if !defined(ZOR_FORCE_SCALAR) && (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define ZOR_SSE2 1
#include <emmintrin.h>
#else
#define ZOR_SSE2 0
#endif
