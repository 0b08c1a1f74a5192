/*
 * Splits a path into directory prefix and name, and passes both to the file layer, which works on
 * open directories. PrepareReplacement fills the stream that the path form of BeginReplacement
 * returns, then finishes or discards the replacement. A directory opened here is closed before the
 * function returns.
 */
#include "testkit/PathReplacement.h"

FILE* BeginReplacement(const std::string& targetPath, PathReplacement& replacement) {
  // "d/a.zor" splits into "d/" and "a.zor"; a bare name leaves the directory path empty.
  const size_t slash = targetPath.find_last_of("/\\");
  const std::string directoryPath = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
  replacement.targetPath = targetPath;
  replacement.newPath.clear();
  Directory directory;
  if (!OpenDirectory(directoryPath, directory)) return nullptr;
  Replacement& engine = replacement.engine;
  FILE* file = BeginReplacement(directory, name, FileState(), nullptr, engine);
  CloseDirectory(directory);
  if (!file) return nullptr;
  FileIdentity here, there;
  // If a link led to another directory or name, directoryPath plus the new name could point at the
  // wrong place, so newPath then stays empty.
  if (GetDirectoryIdentity(engine.newDirectory, here) && GetDirectoryIdentity(engine.targetDirectory, there) &&
      here == there && engine.targetName == name)
    replacement.newPath = directoryPath + engine.newName;
  return file;
}

bool PrepareReplacement(const std::string& contentsPath, const std::string& targetPath, PathReplacement& replacement) {
  FILE* contents = OpenFile(contentsPath, "rb");
  if (!contents) return false;
  FILE* file = BeginReplacement(targetPath, replacement);
  bool ok = file != nullptr;
  char chunk[1 << 16];
  while (ok) {
    size_t got = std::fread(chunk, 1, sizeof chunk, contents);
    if (got > 0 && std::fwrite(chunk, 1, got, file) != got) ok = false;
    // A short read means end or error, and ferror tells which. Contents of exactly 65536 bytes
    // take a second read, which returns 0.
    if (got < sizeof chunk) {
      if (std::ferror(contents)) ok = false;
      break;
    }
  }
  std::fclose(contents);
  if (!file) return false;
  if (!ok) {
    std::fclose(file);
    DiscardReplacement(replacement.engine);
    return false;
  }
  return FinishReplacement(replacement.engine, file);
}

bool ReadDirectoryEntries(const std::string& prefix, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  Directory directory;
  if (!OpenDirectory(prefix, directory)) return false;
  const bool complete = ListDirectory(directory, entries) == ListingStatus::Complete;
  CloseDirectory(directory);
  return complete;
}
