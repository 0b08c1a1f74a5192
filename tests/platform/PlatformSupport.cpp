/*
 * Points the process's state directory at a temporary one through the environment, and wraps
 * directory listing and hard links for Windows and POSIX alike.
 */
#include "PlatformSupport.h"

#include <algorithm>
#include <cstdlib>

#include "support/Fixtures.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

void UseOwnStateDirectory() {
  // Static, so repeated calls keep naming one directory that outlasts them.
  static TempDir home;
#ifdef _WIN32
  SetEnvironmentVariableA("LOCALAPPDATA", home.path.string().c_str());
#else
  setenv("XDG_STATE_HOME", home.path.string().c_str(), 1);
#endif
}

std::vector<std::string> ListNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Iteration order is unspecified; sorting lets callers compare listings with ==.
  std::sort(names.begin(), names.end());
  return names;
}

bool MakeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
#ifdef _WIN32
  // The new name comes first here, but second in link().
  return CreateHardLinkA(link.string().c_str(), existing.string().c_str(), nullptr) != 0;
#else
  return ::link(existing.c_str(), link.c_str()) == 0;
#endif
}
