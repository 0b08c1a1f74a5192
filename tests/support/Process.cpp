/*
 * Runs a program for a test and collects its output and the way it ended, once for POSIX and once
 * for Windows. On POSIX, RunProgram prepares arguments and environment, forks, and lets StartChild
 * apply the limits and identity before exec; the parent then reads the pipes, keeps the deadline
 * and reaps the child. On Windows, a thread reads the pipe while the caller waits for the process.
 * In both, the parent has to close its own copy of the write end before reading, or the output
 * would have no end.
 */
#include "support/Process.h"

#include "support/Fixtures.h"

#include <algorithm>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory) {
  return RunProgram(program, arguments, workingDirectory, RunOptions());
}

namespace {

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void StartChild(const std::string& program, char* const* argv, char* const* envp,
                             const std::filesystem::path& workingDirectory, const RunOptions& options, int outputFd,
                             int errorFd) {
  dup2(outputFd, STDOUT_FILENO);
  close(outputFd);
  if (errorFd >= 0) {
    dup2(errorFd, STDERR_FILENO);
    close(errorFd);
  }
  // Negative means no limit was asked for, while 0 is a real limit. A failed step ends the child
  // with 126, a failed chdir or exec with 127, and the test sees these as exit codes.
  if (options.fileSizeLimit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (options.memoryLimit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.memoryLimit);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (options.openFileLimit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.openFileLimit);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  // Ignored signals stay ignored across exec. With SIGXFSZ ignored, a write beyond the size limit
  // fails with EFBIG instead of ending the program.
  if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
  if (options.ignoreInterrupt) signal(SIGINT, SIG_IGN);
  if (options.groupId >= 0 || options.userId >= 0) {
    // Without a group of its own, the run takes the user's number as its group.
    gid_t group = static_cast<gid_t>(options.groupId >= 0 ? options.groupId : options.userId);
    // The groups go first, because after setuid to an ordinary user the process may no longer
    // change them.
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0) _exit(126);
    if (options.userId >= 0 && setuid(static_cast<uid_t>(options.userId)) != 0) _exit(126);
  }
  // This comes after the change of user, so the directory has to be open to that user. A relative
  // program path is then resolved from here, as execve does not search PATH.
  if (chdir(workingDirectory.c_str()) != 0) _exit(127);
  execve(program.c_str(), argv, envp);
  _exit(127);
}

// The test's environment with the run's own entries over it.
std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  // HOME comes first so that an entry in the options can replace it.
  std::vector<std::string> entries{"HOME=" + TestHome()};
  for (const std::string& entry : options.environment) entries.push_back(entry);
  std::vector<std::string> result;
  for (char** at = environ; *at; ++at) {
    const std::string entry = *at;
    const std::string name = entry.substr(0, entry.find('='));
    // If it were passed on, it would take precedence over the state directory under HOME. The
    // options may still set it, as their entries do not pass through this loop.
    if (name == "XDG_STATE_HOME") continue;
    bool replaced = false;
    // The "=" is part of the comparison, so HOME does not match an entry such as HOMEDIR=x.
    for (const std::string& own : entries) replaced = replaced || own.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) result.push_back(entry);
  }
  // Later entries win over earlier ones of the same name.
  for (size_t i = 0; i < entries.size(); ++i) {
    // The name keeps its "=" for the same reason, so entries must have the form NAME=value. With
    // HOME=/a followed by HOME=/b, the first is left out.
    const std::string name = entries[i].substr(0, entries[i].find('=') + 1);
    bool later = false;
    for (size_t j = i + 1; j < entries.size(); ++j) later = later || entries[j].compare(0, name.size(), name) == 0;
    if (!later) result.push_back(entries[i]);
  }
  return result;
}

}  // namespace

// A home of the test process's own, where the program's runs keep their key
// and state: every run of one test finds what the ones before it left, and
// no run reaches the home of the user who runs the tests.
Bytes RunKeyUnder(const std::filesystem::path& home) {
  const std::filesystem::path state = home / ".local/state/ZorConverter";
  const std::filesystem::path key = state / "key";
  if (!std::filesystem::exists(key)) {
    std::filesystem::create_directories(state);
    // The directory is closed to other users before the key is written, since the key file gets
    // its own permissions only afterwards.
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    Bytes fresh(32);
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    if (!random || std::fread(fresh.data(), 1, fresh.size(), random) != fresh.size())
      throw std::runtime_error("no random bytes for a key");
    std::fclose(random);
    WriteFileBytes(key, fresh);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Read back from the file, so a fresh key and an existing one take the same way out.
  return ReadFileBytes(key);
}

std::string TestHome() {
  static TempDir home;
  // Exists for its side effect: the key is made once, on the first call, after home has been
  // constructed. If that throws, the next call tries again.
  static const bool keyed = !RunKeyUnder(home.path).empty();
  (void)keyed;
  return home.path.string();
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const RunOptions& options) {
  // These pointers refer to the strings of program and arguments, and envp below to those of
  // environment, so all of them must stay alive and unchanged until the fork. Both arrays are
  // built before it because the child should not allocate memory.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = ChildEnvironment(options);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int pipeFds[2];
  // -1 stands for not captured and, later, for already closed.
  int errorFds[2] = {-1, -1};
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  if (options.captureErrors && pipe(errorFds) != 0) throw std::runtime_error("pipe");
#ifdef F_SETPIPE_SZ
  // A small pipe makes the child block after little unread output. The kernel may round the size
  // up.
  if (options.pipeCapacity > 0 && fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(options.pipeCapacity)) < 0)
    throw std::runtime_error("F_SETPIPE_SZ");
#else
  if (options.pipeCapacity > 0) throw std::runtime_error("no pipe capacity to set here");
#endif
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // The child gives up the read ends, so that it does not count as a reader of its own output.
    close(pipeFds[0]);
    if (errorFds[0] >= 0) close(errorFds[0]);
    StartChild(program, argv.data(), envp.data(), workingDirectory, options, pipeFds[1], errorFds[1]);
  }
  // While the parent held a write end, read would not report the end of the output, even after the
  // child had gone.
  close(pipeFds[1]);
  if (errorFds[1] >= 0) close(errorFds[1]);
  // The child is already running here and nothing is being read, so it blocks once it has filled
  // the pipe. The deadline starts after this call.
  if (options.beforeReading) options.beforeReading(child);

  using Clock = std::chrono::steady_clock;
  const bool timed = options.killAfter.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.killAfter;
  bool killed = false;
  ProcessResult result;
  char chunk[4096];
  for (;;) {
    int timeoutMs = -1;
    if (timed && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        kill(child, options.killSignal);
        // The loop goes on after the signal, now without a timeout, to collect what is still in
        // the pipe.
        killed = true;
      } else {
        // Rounded up to whole milliseconds: 1500 microseconds give 2. Rounding down would end in
        // polls with a zero timeout, a busy loop through the last millisecond.
        timeoutMs = static_cast<int>((left.count() + 999) / 1000);
      }
    }
    if (timed && !killed && options.killAfter < std::chrono::milliseconds(2)) {
      // Too short to wait for with poll's millisecond steps.
      while (Clock::now() < deadline) {
      }
      // Back at the top the deadline has passed, so the signal is sent before anything is read.
      continue;
    }
    // Standard error is read beside standard output, so that neither pipe fills while the other is waited on.
    pollfd waitFor[2] = {{pipeFds[0], POLLIN, 0}, {errorFds[0], POLLIN, 0}};
    const nfds_t watched = errorFds[0] >= 0 ? 2 : 1;
    int ready = poll(waitFor, watched, timeoutMs);
    // A signal may have interrupted the wait; the next round works out the time left again.
    if (ready < 0) continue;
    if (ready == 0) continue;  // the deadline came
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read then
    // returns 0.
    if (watched == 2 && waitFor[1].revents != 0) {
      ssize_t got = read(errorFds[0], chunk, sizeof chunk);
      if (got > 0) {
        result.errors.append(chunk, static_cast<size_t>(got));
      } else {
        close(errorFds[0]);
        // Takes the pipe out of the next poll, which would otherwise return at once every time
        // because of the hang-up.
        errorFds[0] = -1;
      }
    }
    if (waitFor[0].revents == 0) continue;
    ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    result.output.append(chunk, static_cast<size_t>(got));
    // Output arrives in chunks, so more lines than asked for may be collected: with a limit of 3
    // and five lines in the first chunk, the result holds all five.
    if (options.killAfterLines > 0 && !killed &&
        std::count(result.output.begin(), result.output.end(), '\n') >= options.killAfterLines) {
      kill(child, options.killSignal);
      killed = true;
    }
  }
  close(pipeFds[0]);
  // What is left of standard error once standard output has ended.
  while (errorFds[0] >= 0) {
    ssize_t got = read(errorFds[0], chunk, sizeof chunk);
    if (got <= 0) {
      close(errorFds[0]);
      errorFds[0] = -1;
    } else {
      result.errors.append(chunk, static_cast<size_t>(got));
    }
  }
  int status = 0;
  // Waiting comes after reading, since a child blocked on a full pipe would not exit. Until it is
  // reaped here its process id cannot be reused, so the signals above cannot reach another
  // process.
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Line ends are not folded here, so both forms are the same.
  result.rawOutput = result.output;
  return result;
}
#else
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <thread>

namespace {

// One argument as the C runtime's command-line parser reads it back: quoted
// when it is empty or holds a blank or a quote; backslashes are literal
// except in front of a quote, where each is doubled.
void AppendQuoted(std::string& commandLine, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    commandLine += argument;
    return;
  }
  commandLine += '"';
  // Backslashes are held back until the next character shows whether they stand before a quote.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubled, plus one to escape the quote itself: one backslash before a quote becomes three.
      commandLine.append(backslashes * 2 + 1, '\\');
    } else {
      commandLine.append(backslashes, '\\');
    }
    backslashes = 0;
    commandLine += c;
  }
  // Backslashes at the end stand before the closing quote and are doubled, or the last would
  // escape it.
  commandLine.append(backslashes * 2, '\\');
  commandLine += '"';
}

// "\r\n" back to "\n", so that expected output is the same on every platform.
std::string FoldLineEnds(const std::string& text) {
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the "\r" of a pair is dropped; a lone one stays, and "\r\r\n" becomes "\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    folded += text[i];
  }
  return folded;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory) {
  return RunProgram(program, arguments, workingDirectory, RunOptions());
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const RunOptions& options) {
  // Limits, signals and users are POSIX matters; a test that needs them is not
  // run here, and must not pass by having them ignored.
  if (options.fileSizeLimit >= 0 || options.memoryLimit >= 0 || options.ignoreFileSizeSignal ||
      options.ignoreInterrupt || options.userId >= 0 || options.groupId >= 0 || options.captureErrors ||
      options.killAfterLines > 0 || options.pipeCapacity > 0 || options.beforeReading)
    throw std::runtime_error("run option not available on Windows");

  // The program's path is taken from here, not from the child's directory.
  char fullProgram[MAX_PATH * 2];
  DWORD length = GetFullPathNameA(program.c_str(), sizeof fullProgram, fullProgram, nullptr);
  // When the buffer is too small, the call returns the size it needs instead of failing with 0.
  if (length == 0 || length >= sizeof fullProgram) throw std::runtime_error("program path");

  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) throw std::runtime_error("pipe");
  // Both ends were created inheritable; the child is to get just the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // A program that reads its input finds it at its end instead of waiting for the console.
  HANDLE noInput = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);

  std::string commandLine;
  AppendQuoted(commandLine, fullProgram);
  for (const std::string& a : arguments) {
    commandLine += ' ';
    AppendQuoted(commandLine, a);
  }
  // CreateProcessA takes the command line as a writable buffer ending in a null character.
  std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back('\0');

  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = noInput;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  std::string directory = workingDirectory.string();
  BOOL started = CreateProcessA(fullProgram, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                directory.c_str(), &startup, &child);
  // Done before the check, so the handle is closed on failure too. Left open, it would keep the
  // reader thread waiting after the child had ended.
  CloseHandle(writeEnd);
  if (noInput != INVALID_HANDLE_VALUE) CloseHandle(noInput);
  if (!started) {
    CloseHandle(readEnd);
    throw std::runtime_error("CreateProcessA " + commandLine);
  }

  ProcessResult result;
  // The pipe is read on a thread of its own, so that a deadline can be kept
  // while the program writes nothing.
  std::thread reader([&result, readEnd] {
    char chunk[4096];
    DWORD got;
    while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) result.rawOutput.append(chunk, got);
  });
  bool killed = false;
  if (options.killAfter.count() > 0) {
    // Microseconds rounded up to milliseconds, so a short delay does not become 0.
    DWORD waitMs = static_cast<DWORD>((options.killAfter.count() + 999) / 1000);
    if (WaitForSingleObject(child.hProcess, waitMs) == WAIT_TIMEOUT) {
      TerminateProcess(child.hProcess, 1);
      killed = true;
    }
  }
  // TerminateProcess returns before the process is gone, so this wait is needed after a kill as
  // well.
  WaitForSingleObject(child.hProcess, INFINITE);
  // The thread writes to result and uses readEnd, so it has to finish before either is touched
  // below.
  reader.join();
  CloseHandle(readEnd);
  DWORD exitCode = 0;
  if (killed) {
    // Ended from outside, as a signal ends a POSIX program.
    result.signal = options.killSignal;
  } else if (GetExitCodeProcess(child.hProcess, &exitCode)) {
    result.exitCode = static_cast<int>(exitCode);
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  // Folded over the whole output, as a "\r\n" may be split between two reads.
  result.output = FoldLineEnds(result.rawOutput);
  return result;
}
#endif
