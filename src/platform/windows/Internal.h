// What the Windows files of the file layer share.
#pragma once

#include <cstdio>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
// windows.h, with what the layer needs of it.
#include "platform/SystemCalls.h"

namespace windows {

// Opens a file or directory for its metadata only, links followed.
HANDLE OpenForAttributes(const std::string& path);
void IdentityFromInformation(const BY_HANDLE_FILE_INFORMATION& info, FileIdentity& identity);
HANDLE HandleOfStream(FILE* file);
// What a file is now: its identity, size, and its times of last writing and
// of last change (attributes included).
bool StateOfOpenHandle(HANDLE handle, FileState& state);
// A C stream over an open handle; the handle is closed when that fails.
FILE* StreamFromHandle(HANDLE handle, int access, const char* mode);
// Directories are path prefixes here.
inline std::string PathIn(const Directory& directory, const std::string& name) { return directory.prefix + name; }
inline HANDLE Handle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.value); }
inline FileHandle FromHandle(HANDLE handle) { return FileHandle{reinterpret_cast<intptr_t>(handle)}; }

}  // namespace windows
