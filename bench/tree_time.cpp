// Runs a command and writes "WALL USER SYSTEM" (seconds) of its whole process
// tree to OUT: wall from the start to the command's exit, CPU of every
// process the tree made. GNU time counts only the children that were waited
// for; lftp leaves its ssh to die unwaited, so that ssh's crypto would go
// missing. Here this process adopts every orphan of the tree (a child
// subreaper) and reaps it, so its CPU lands in our RUSAGE_CHILDREN too.
//
//   wendmark_bench_time OUT COMMAND [ARG...]
//
// Exits with the command's status (128 + N for signal N); 125 when it could
// not run the command or a process of the tree outlived it by a minute.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned kOrphanLimitSeconds = 60;

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Interrupts the wait for orphans; nothing else to do.
void OnAlarm(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wendmark_bench_time OUT COMMAND [ARG...]\n");
    return 125;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "wendmark_bench_time: cannot adopt orphans: %s\n", std::strerror(errno));
    return 125;
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "wendmark_bench_time: fork: %s\n", std::strerror(errno));
    return 125;
  }
  if (child == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "wendmark_bench_time: cannot run %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }

  struct sigaction action {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the alarm ends waitpid
  ::sigaction(SIGALRM, &action, nullptr);
  timespec end{};
  int code = 125;
  bool childDone = false;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == ECHILD) break;
      if (errno == EINTR && childDone) {
        std::fprintf(stderr, "wendmark_bench_time: processes of %s still ran %u s after it ended\n", argv[2],
                     kOrphanLimitSeconds);
        return 125;
      }
      continue;
    }
    if (pid == child) {
      ::clock_gettime(CLOCK_MONOTONIC, &end);
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      childDone = true;
      ::alarm(kOrphanLimitSeconds);
    }
  }

  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "wendmark_bench_time: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 125;
  }
  std::fprintf(out, "%.6f %.6f %.6f\n", Seconds(end) - Seconds(start), Seconds(usage.ru_utime),
               Seconds(usage.ru_stime));
  if (std::fclose(out) != 0) return 125;
  return code;
}
