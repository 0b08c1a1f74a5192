#include "support/Process.h"

#include <stdexcept>

#ifndef _WIN32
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
[[noreturn]] void StartChild(const std::string& program, char* const* argv, const std::filesystem::path& workingDirectory,
                             const RunOptions& options, int outputFd) {
  dup2(outputFd, STDOUT_FILENO);
  close(outputFd);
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
  if (options.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
  if (options.ignoreInterrupt) signal(SIGINT, SIG_IGN);
  if (options.groupId >= 0 || options.userId >= 0) {
    gid_t group = static_cast<gid_t>(options.groupId >= 0 ? options.groupId : options.userId);
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0) _exit(126);
    if (options.userId >= 0 && setuid(static_cast<uid_t>(options.userId)) != 0) _exit(126);
  }
  if (chdir(workingDirectory.c_str()) != 0) _exit(127);
  execv(program.c_str(), argv);
  _exit(127);
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const RunOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    close(pipeFds[0]);
    StartChild(program, argv.data(), workingDirectory, options, pipeFds[1]);
  }
  close(pipeFds[1]);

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
        killed = true;
      } else {
        timeoutMs = static_cast<int>((left.count() + 999) / 1000);
      }
    }
    if (timed && !killed && options.killAfter < std::chrono::milliseconds(2)) {
      // Too short to wait for with poll's millisecond steps.
      while (Clock::now() < deadline) {
      }
      continue;
    }
    pollfd waitFor{pipeFds[0], POLLIN, 0};
    int ready = poll(&waitFor, 1, timeoutMs);
    if (ready < 0) continue;
    if (ready == 0) continue;  // the deadline came
    ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    result.output.append(chunk, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}
#endif
