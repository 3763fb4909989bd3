// Runs the built vorlix binary as a separate process, for the end-to-end tests.
#include "e2e_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

const char kExpectedBanner[] =
    "\n"
    "Korvanta ZPK/ZDX/DAT files extractor/rebuilder 0.4.1a\n"
    "by the vorlix developers\n"
    "lists, extracts and rebuilds the archives of Korvanta, byte for byte\n"
    "free to use and to share, at your own risk\n"
    "\n";

std::string tool_path() { return VORLIX_BINARY; }
std::string source_dir() { return VORLIX_SOURCE_DIR; }

ToolResult run_tool(const std::vector<std::string>& args, const std::string& input) {
  ToolRun run;
  run.args = args;
  run.input = input;
  return run_tool(run);
}

ToolResult run_tool(const ToolRun& run) {
  std::vector<std::string> words;
  if (const char* prefix = getenv("VORLIX_EXEC_PREFIX")) {
    std::istringstream split(prefix);
    for (std::string word; split >> word;) words.push_back(word);
  }
  words.push_back(tool_path());
  words.insert(words.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(127);
    if (run.memory_limit != 0) {
      struct rlimit limit = {run.memory_limit, run.memory_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);

  ToolResult result;
  size_t input_sent = 0;
  int in_fd = in_pipe[1];
  if (run.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, run.input.data() + input_sent, run.input.size() - input_sent);
        if (w > 0) input_sent += static_cast<size_t>(w);
        if (w < 0 || input_sent == run.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      bool is_out = fds[i].fd == out_pipe[0];
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(r));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}
