// The table of the file layer's system calls, each entry at its real call.
#include "platform/SystemCalls.h"

#ifndef _WIN32
#include <stdio.h>  // renameat, renameat2
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#ifdef __linux__
#include <sys/random.h>
#endif
#endif

namespace {

namespace real {

// Plain functions of the table's types: a variadic or WINAPI call is then
// called at its fixed form, and the compiler makes each a jump to the call.
#define ZOR_REAL_CALL(field, name, Return, parameters, arguments, failure) \
  Return field parameters { return ::name arguments; }
ZOR_SYSTEM_CALLS(ZOR_REAL_CALL)
#undef ZOR_REAL_CALL

}  // namespace real

}  // namespace

// Constant initialization: the table is whole before any code of the
// process runs, static constructors included.
#define ZOR_REAL_ENTRY(field, name, Return, parameters, arguments, failure) real::field,
const SystemCallTable RealSystemCalls = {ZOR_SYSTEM_CALLS(ZOR_REAL_ENTRY)};
SystemCallTable SystemCalls = {ZOR_SYSTEM_CALLS(ZOR_REAL_ENTRY)};
#undef ZOR_REAL_ENTRY

void ResetSystemCalls() { SystemCalls = RealSystemCalls; }

#define ZOR_ENTRY_NAME(field, name, Return, parameters, arguments, failure) #name,
const char* const SystemCallNames[SystemCallCount] = {ZOR_SYSTEM_CALLS(ZOR_ENTRY_NAME)};
#undef ZOR_ENTRY_NAME
