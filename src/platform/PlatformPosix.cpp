// File services on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/Platform.h"

bool ReadDirectoryEntries(const std::string& prefix, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  std::string directory = prefix.empty() ? std::string(".") : prefix;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return false;
  int dirFd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    DirectoryEntry item;
    item.name = entry->d_name;
    bool known = false;
#ifdef DT_DIR
    if (entry->d_type == DT_DIR) {
      item.isDirectory = true;
      known = true;
    } else if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
      known = true;
    }
#endif
    if (!known) {
      // Links count by what they point to.
      struct stat info;
      item.isDirectory = fstatat(dirFd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(item));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool GetOpenFileIdentity(FILE* file, FileIdentity& identity) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return false;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
  return true;
}

FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SeekFile(FILE* file, uint64_t position) { return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0; }

bool SeekFileEnd(FILE* file) { return fseeko(file, 0, SEEK_END) == 0; }

int64_t OpenFileSize(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool CopyFileOver(const std::string& sourcePath, const std::string& targetPath) {
  FILE* source = std::fopen(sourcePath.c_str(), "rb");
  if (!source) return false;
  FILE* target = std::fopen(targetPath.c_str(), "wb");
  if (!target) {
    std::fclose(source);
    return false;
  }
  bool ok = true;
  char chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, source)) > 0) {
    if (std::fwrite(chunk, 1, got, target) != got) {
      ok = false;
      break;
    }
  }
  if (std::ferror(source)) ok = false;
  std::fclose(source);
  if (std::fclose(target) != 0) ok = false;
  return ok;
}
