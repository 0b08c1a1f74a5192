/*
 * Carries out a run's effects on the real file system and standard streams, mostly by handing each
 * call to the platform function of the same name. The sink keeps no state of its own: what an
 * operation needs later travels in the caller's Replacement, OutputStream or UnemptiedOpen. For
 * "temp.zor", OpenUnemptied fills an UnemptiedOpen that EmptyOpened and CloseOpened then work on.
 */
#include "convert/run/RunSink.h"

namespace {

// Every call passed on to the platform layer as it is.
class FileSystemSinkType final : public RunSink {
 public:
  bool BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                        FILE* sourceFile, Replacement& replacement, OutputStream& out) override {
    // The :: is needed to reach the platform function, since the plain name would find this
    // member.
    StartOutput(out, ::BeginReplacement(directory, name, source, sourceFile, replacement));
    return out.file != nullptr;
  }
  bool FinishReplacement(Replacement& replacement, OutputStream& out, uint64_t bytes) override {
    // The stream is taken out of out before the call, so that out no longer refers to a file that
    // the replacement now has, whether the call succeeds or fails.
    FILE* file = out.file;
    out.file = nullptr;
    return ::FinishReplacement(replacement, file, bytes);
  }
  size_t SyncReplacements(Replacement* const* replacements, size_t count) override {
    return ::SyncReplacements(replacements, count);
  }
  CommitStatus CommitReplacement(Replacement& replacement, bool syncDirectory) override {
    return ::CommitReplacement(replacement, syncDirectory);
  }
  void SyncTargetDirectories(const Replacement* const* replacements, size_t count) override {
    ::SyncTargetDirectories(replacements, count);
  }
  void DiscardReplacement(Replacement& replacement) override { ::DiscardReplacement(replacement); }

  void CloseReplacedSource(FILE* file) override { CloseOnClosingThreads(file); }
  void DropCachedSource(FILE* file, uint64_t bytes) override { DropCacheOnClosingThreads(file, bytes); }

  ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) override {
    return ::ListDirectory(directory, entries);
  }
  std::vector<RefusedCopy> RecoverDirectory(const Directory& directory,
                                             const std::vector<DirectoryEntry>& entries) override {
    return ::RecoverDirectory(directory, entries);
  }
  bool HoldsNewForm(const FileIdentity&) override { return false; }
  bool MadeByTheRun(const Directory&, const std::string&) override { return false; }

  void OpenUnemptied(const std::string& path, UnemptiedOpen& open) override {
    // Reset first, so that nothing of an earlier open remains and headBytes is -1 until a read is
    // made.
    open = UnemptiedOpen();
    open.file = ::OpenUnemptied(path, open.facts);
    open.opened = open.file != nullptr;
    if (!open.opened) {
      // The failure is noted and put into words before the name is looked up, as that lookup may
      // fail for a reason of its own.
      NoteFault("cannot open it");
      open.noHandleLeft = NoHandleLeft();
      open.why = FaultReason(LastFault());
      NameFacts there;
      open.missing = !::FactsOfName(path, there);
      return;
    }
    // For other kinds of file headBytes stays -1. JudgeTemporaryFile has settled those cases
    // before it looks at headBytes, so there a negative count can only mean a failed read.
    if (open.facts.plain && open.facts.readable) open.headBytes = ReadFileAt(open.file, 0, open.head, sizeof open.head);
  }
  bool EmptyOpened(UnemptiedOpen& open) override { return open.file && EmptyOpenFile(open.file); }
  void CloseOpened(UnemptiedOpen& open) override {
    if (open.file) std::fclose(open.file);
    // Cleared so that a second close does nothing and EmptyOpened answers false.
    open.file = nullptr;
    open.opened = false;
  }
  bool IdentityOfOpened(FILE* file, const std::string&, FileIdentity& identity) override {
    return file && GetOpenFileIdentity(file, identity);
  }
  bool FactsOfName(const std::string& path, NameFacts& facts) override { return ::FactsOfName(path, facts); }
  bool GetFileIdentity(const std::string& path, FileIdentity& identity) override {
    return ::GetFileIdentity(path, identity);
  }
  bool RemoveFile(const std::string& path) override { return ::RemoveFile(path); }

  void Print(const std::string& text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once, so that these lines keep their place among those on standard error when
    // both go to the same file.
    std::fflush(stdout);
  }
  void Tell(const std::string& text) override { std::fputs(text.c_str(), stderr); }
};

}  // namespace

RunSink& FileSystemSink() {
  // Built on the first call and alive until the process ends, so a TemporaryFile may hold its
  // address as the default sink.
  static FileSystemSinkType sink;
  return sink;
}
