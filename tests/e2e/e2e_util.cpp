// Runs the built vorlix binary as a separate process, for the end-to-end tests.
#include "e2e_util.h"

#include <iterator>
#include <regex>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The banner every run prints first.
static const char kExpectedBanner[] =
    "\n"
    "Korvanta ZPK/ZDX/DAT files extractor/rebuilder 0.4.1a\n"
    "by the vorlix developers\n"
    "lists, extracts and rebuilds the archives of Korvanta, byte for byte\n"
    "free to use and to share, at your own risk\n"
    "\n";

// The tool is built with the same sanitizer switches as the tests; this names the options variable
// of its sanitizer's allocator.
#if defined(__SANITIZE_ADDRESS__)
#define VORLIX_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif defined(__SANITIZE_THREAD__)
#define VORLIX_SANITIZER_OPTIONS "TSAN_OPTIONS"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLIX_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif __has_feature(thread_sanitizer)
#define VORLIX_SANITIZER_OPTIONS "TSAN_OPTIONS"
#endif
#endif

bool under_sanitizer() {
#ifdef VORLIX_SANITIZER_OPTIONS
  return true;
#else
  return false;
#endif
}

// The monotonic clock never jumps with the wall clock, so a deadline computed from it stays right
// when the system time is changed.
static double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Drops the process to the user's identity; false when the system refuses.
static bool become(const struct passwd* account) {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // A null account, meaning an unknown user, stops at the first test.
  return account != nullptr && setgroups(0, nullptr) == 0 && setgid(account->pw_gid) == 0 &&
         setuid(account->pw_uid) == 0;
}

bool can_run_as(const std::string& user) {
  // Without root, run_tool leaves the identity alone, so there is nothing to try.
  if (geteuid() != 0) return true;
  struct passwd* account = getpwnam(user.c_str());
  if (account == nullptr) return false;
  // A container may refuse the change of identity even to root, and a build below a folder that
  // only root may enter gives the user no tool to run: try both in a child.
  std::string tool = tool_path();
  pid_t pid = fork();
  // _exit skips the exit handlers and the flushing of output buffers copied from the tests, which
  // would otherwise run twice.
  if (pid == 0) _exit(become(account) && access(tool.c_str(), X_OK) == 0 ? 0 : 1);
  int wstatus = 0;
  return pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

std::string tool_path() { return VORLIX_BINARY; }
std::string worker_alloc_fault_path() { return VORLIX_WORKER_ALLOC_FAULT_BINARY; }
std::string source_dir() { return VORLIX_SOURCE_DIR; }

ToolResult run_tool(const std::vector<std::string>& args, const std::string& input) {
  ToolRun run;
  run.args = args;
  run.input = input;
  return run_tool(run);
}

ToolResult run_tool(const ToolRun& run) {
  std::vector<std::string> words;
  // The prefix is split at white space only, without quoting: "valgrind -q" becomes two words
  // ahead of the tool.
  if (const char* prefix = getenv("VORLIX_EXEC_PREFIX")) {
    std::istringstream split(prefix);
    for (std::string word; split >> word;) words.push_back(word);
  }
  words.push_back(run.binary.empty() ? tool_path() : run.binary);
  words.insert(words.end(), run.args.begin(), run.args.end());
  // The pointers lead into the strings of words, so words must not change from here until execvp.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Looked up before the fork: the child only makes system calls.
  struct passwd* account = nullptr;
  if (!run.user.empty() && geteuid() == 0) account = getpwnam(run.user.c_str());
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its own copy of the input pipe's write end, or it would never see the
    // end of its standard input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (!run.stdout_file.empty()) {
      // Opened before the changes of identity and directory: a relative path counts from the
      // tests' directory. The dup2 also drops the child's last hold on the output pipe, so the
      // parent sees its end at once and result.out stays empty.
      int fd = open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
      close(fd);
    }
    // Comes after the redirections, which would open these descriptors again.
    for (int fd : run.closed) close(fd);
    // Status 126 marks a refused change of identity, and 127 a failed output file, directory
    // change or start.
    if (!run.user.empty() && geteuid() == 0 && !become(account)) _exit(126);
    if (run.process_limit != 0) {
      struct rlimit limit = {run.process_limit, run.process_limit};
      setrlimit(RLIMIT_NPROC, &limit);
    }
    if (run.descriptor_limit != 0) {
      struct rlimit limit = {run.descriptor_limit, run.descriptor_limit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (run.file_limit != 0) {
      struct rlimit limit = {run.file_limit, run.file_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
      // instead of killing the tool.
      signal(SIGXFSZ, SIG_IGN);
    }
    // putenv keeps the pointer itself, which holds because run outlives the call to exec. These
    // settings come before the sanitizer options below, which are appended to a value given here
    // rather than replacing it.
    for (const std::string& setting : run.env) putenv(const_cast<char*>(setting.c_str()));
    if (!run.faults.empty()) {
      setenv("VORLIX_FAULT", run.faults.c_str(), 1);
      setenv("LD_PRELOAD", VORLIX_FAULT_SHIM, 1);
      // AddressSanitizer wants to come first; the library's calls are not its business.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    // Done under the new identity, so the user needs access to the directory. A relative program
    // path with a slash in it is resolved from here.
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(127);
    if (run.memory_limit != 0) {
#ifdef VORLIX_SANITIZER_OPTIONS
      // AddressSanitizer and ThreadSanitizer reserve terabytes of address space and cannot start
      // under RLIMIT_AS; their allocator refuses any block above the limit instead, as the heap would.
      const char* given = getenv(VORLIX_SANITIZER_OPTIONS);
      std::string options = given != nullptr ? given : "";
      // The shift turns bytes into whole MiB, rounding down: 268435456 >> 20 is 256.
      options += ":allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(run.memory_limit >> 20);
      setenv(VORLIX_SANITIZER_OPTIONS, options.c_str(), 1);
#else
      struct rlimit limit = {run.memory_limit, run.memory_limit};
      setrlimit(RLIMIT_AS, &limit);
#endif
    }
    if (run.one_processor) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      // Takes the lowest processor this process is allowed to use, since processor 0 may be
      // outside the set: with 4 to 7 allowed, it picks 4.
      for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &set)) continue;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        break;
      }
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent has to close the child's ends: the output pipes report their end only when no write
  // end is left open, and the loop below waits for that.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A tool that exits without reading its input now makes write return -1 instead of ending the
  // tests.
  signal(SIGPIPE, SIG_IGN);

  ToolResult result;
  double deadline = seconds_now() + run.timeout_seconds;
  size_t input_sent = 0;
  int in_fd = in_pipe[1];
  if (run.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  bool interrupted = false;
  // Ends when both outputs are closed, even if input is left unsent. Polling them together keeps a
  // full error pipe from stalling the tool while only its output is read.
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int wait_ms = -1;
    if (run.timeout_seconds != 0) {
      // Recomputed on each pass, so output or an interrupted poll does not extend the deadline.
      // Less than a millisecond left truncates to 0 and counts as expired.
      wait_ms = static_cast<int>(std::max(0.0, deadline - seconds_now()) * 1000);
      if (wait_ms == 0 && !result.timed_out) {
        // A hang: the pipes close once the process is gone.
        kill(pid, SIGKILL);
        result.timed_out = true;
      }
      if (result.timed_out) wait_ms = -1;
    }
    if (poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      // poll also reports a hang-up that was not asked for; the read below then returns 0 and
      // marks that pipe closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, run.input.data() + input_sent, run.input.size() - input_sent);
        if (w > 0) input_sent += static_cast<size_t>(w);
        // A failed write means the tool no longer reads, so sending stops as if all had been sent.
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
      // Searches everything gathered so far, because the text may be split between two reads. An
      // empty interrupt_after matches at the first output.
      if (is_out && run.interrupt != 0 && !interrupted && result.out.find(run.interrupt_after) != std::string::npos) {
        kill(pid, run.interrupt);
        interrupted = true;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  // Closed pipes do not prove that the process has ended, so the deadline applies here too,
  // checked every 10 ms. Until wait4 collects the child its pid cannot be reused, so the kill
  // reaches the right process.
  if (run.timeout_seconds != 0 && !result.timed_out) {
    while (wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
      if (seconds_now() >= deadline) {
        kill(pid, SIGKILL);
        result.timed_out = true;
        wait4(pid, &wstatus, 0, &usage);
        break;
      }
      usleep(10000);
    }
  } else {
    wait4(pid, &wstatus, 0, &usage);
  }
  result.peak_kib = usage.ru_maxrss;
  // Only one of the two applies, and the other field keeps its default: a run killed at its
  // timeout has status -1 and signal SIGKILL.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

static const uint32_t kChunk = 512;

// Chunk numbers run on through all members in next. The entries are gathered apart because the
// header before them holds the totals, known only at the end.
void write_pair(const std::string& base, const std::vector<Member>& members, uint32_t version) {
  Bytes zpk, zdx;
  uint32_t next = 0;
  Bytes entries;
  for (const Member& m : members) {
    // Rounds up: 512 bytes take 1 chunk, 513 take 2. An empty member comes out as 0 and is raised
    // to 1, so it still owns a chunk.
    uint32_t count = static_cast<uint32_t>((m.member.size() + kChunk - 1) / kChunk);
    if (count == 0) count = 1;
    for (uint32_t j = 0; j < count; j++) {
      uint32_t k = next + j;
      size_t from = j * kChunk;
      size_t to = std::min(m.member.size(), from + kChunk);
      Bytes piece(m.member.begin() + static_cast<long>(std::min(from, m.member.size())),
                  m.member.begin() + static_cast<long>(to));
      // The links ignore member boundaries: the last chunk of one member points to the first of
      // the next, so only the count in the entry ends a member. Chunks 0 and 1 both get 0 as their
      // previous link.
      append(zpk, zpk_chunk_bytes(k + 1, k == 0 ? 0 : k - 1, piece, kChunk));
    }
    // The name is widened byte by byte, which is right for ASCII only.
    std::u16string units = m.units.empty() ? std::u16string(m.name.begin(), m.name.end()) : m.units;
    append(entries, zdx_name_bytes(units));
    append(entries, zdx_info_bytes(static_cast<uint32_t>(m.member.size()), next, count));
    next += count;
  }
  zdx = zdx_header_bytes(version, kChunk, next, static_cast<uint32_t>(members.size()));
  append(zdx, entries);
  append(zdx, Bytes(210000, 0xFF));
  write_file(base + ".zpk", zpk);
  write_file(base + ".zdx", zdx);
}

// Walks the zdx with the cursor p through header, entries and trailer, following each entry's
// chunks into the zpk. Reads through at() throw when a field lies past the end of the file.
ParsedPair parse_pair(const std::string& base) {
  Bytes zdx = read_file(base + ".zdx");
  Bytes zpk = read_file(base + ".zpk");
  ParsedPair pair;
  size_t p = 0;
  auto le32 = [&](const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
           static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
  };
  for (int i = 0; i < 6; i++, p += 4) pair.header[i] = le32(zdx, p);
  uint32_t chunk_size = pair.header[1];
  for (uint32_t e = 0; e < pair.header[4]; e++) {
    ParsedEntry entry;
    for (;;) {
      // The XOR touches only the low byte: the letter A (0x41) is stored as EB 00, and the ending
      // zero as AA 00.
      uint16_t unit = static_cast<uint16_t>((zdx.at(p) | zdx.at(p + 1) << 8) ^ 0xAA);
      p += 2;
      if (unit == 0) break;
      entry.name += static_cast<char16_t>(unit);
    }
    entry.stored_size = le32(zdx, p);
    entry.first_chunk = le32(zdx, p + 4);
    entry.chunk_count = le32(zdx, p + 8);
    for (int i = 0; i < 6; i++) entry.times[i] = le32(zdx, p + 12 + 4 * i);
    // Three numbers and six times, 4 bytes each, make 36.
    p += 36;
    uint32_t chunk = entry.first_chunk;
    for (uint32_t j = 0; j < entry.chunk_count; j++) {
      // Each chunk has 8 bytes ahead of its data, the first 4 being the next link: with 512-byte
      // chunks, chunk 3 starts at 3 * 520 = 1560.
      size_t at = static_cast<size_t>(chunk) * (chunk_size + 8);
      chunk = le32(zpk, at);
      entry.member.insert(entry.member.end(), zpk.begin() + static_cast<long>(at + 8),
                          zpk.begin() + static_cast<long>(at + 8 + chunk_size));
    }
    // Cuts the fill of the last chunk: 700 bytes in two 512-byte chunks are gathered as 1024, then
    // shortened.
    entry.member.resize(entry.stored_size);
    pair.entries.push_back(entry);
  }
  pair.trailer_size = zdx.size() - p;
  // Also true for an empty trailer, so a test has to look at trailer_size as well.
  pair.trailer_all_ff = std::all_of(zdx.begin() + static_cast<long>(p), zdx.end(), [](uint8_t b) { return b == 0xFF; });
  return pair;
}

std::string banner_then(const std::string& text) { return kExpectedBanner + text; }

size_t count_matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  // Counts matches that do not overlap; a malformed pattern throws std::regex_error above.
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The role goes into the pattern unescaped, so it should hold plain letters.
std::string temporary_pattern(const std::string& role) { return "\\.vorlix-[0-9a-z]{8}\\." + role; }
