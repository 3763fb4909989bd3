// The platform layer on POSIX hosts: stat, mkdir, chdir, opendir/readdir and the tool's own UTF
// conversion.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio_ext.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

const char kHostSeparator = '/';

// FILETIME of the Unix epoch, 1970-01-01, in 100-nanosecond intervals since 1601-01-01.
static const uint64_t kUnixEpochFiletime = 116444736000000000ULL;
// Heap blocks this large or larger are mapped from the system one by one.
static const int kDirectBlock = 256 << 10;

static void fill_status(const struct stat& st, FileStatus* status) {
  status->size = static_cast<uint64_t>(st.st_size);
  status->is_folder = S_ISDIR(st.st_mode);
}

int path_status(const char* path, FileStatus* status) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fill_status(st, status);
  return 0;
}

int stream_status(FILE* stream, FileStatus* status) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -1;
  fill_status(st, status);
  return 0;
}

void (*stream_opened_hook)(const char* path, const char* mode, FILE* stream) = nullptr;

FILE* open_stream(const char* path, const char* mode) {
  FILE* stream = fopen(path, mode);
  if (stream != nullptr && stream_opened_hook != nullptr) stream_opened_hook(path, mode, stream);
  return stream;
}

FILE* create_new_file(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w+b");
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  } else if (stream_opened_hook != nullptr) {
    stream_opened_hook(path, "w+bx", stream);
  }
  return stream;
}

PathKind path_kind(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::absent;
    return PathKind::unknown;
  }
  if (S_ISREG(st.st_mode)) return PathKind::file;
  if (S_ISDIR(st.st_mode)) return PathKind::folder;
  return PathKind::other;
}

bool path_is_link(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

static void fill_identity(const struct stat& st, FileIdentity* identity) {
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->file = static_cast<uint64_t>(st.st_ino);
}

int path_identity(const char* path, FileIdentity* identity) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fill_identity(st, identity);
  return 0;
}

int path_status_identity(const char* path, FileStatus* status, FileIdentity* identity) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fill_status(st, status);
  fill_identity(st, identity);
  return 0;
}

int stream_identity(FILE* stream, FileIdentity* identity) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -1;
  fill_identity(st, identity);
  return 0;
}

bool still_named(FILE* stream, const char*) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_nlink > 0;
}

int64_t read_at(FILE* stream, uint64_t offset, void* bytes, size_t count) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  int fd = fileno(stream);
  size_t got = 0;
  while (got < count) {
    ssize_t n = pread(fd, static_cast<char*>(bytes) + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

int write_at(FILE* stream, uint64_t offset, const void* bytes, size_t count) {
  int fd = fileno(stream);
  size_t put = 0;
  while (put < count) {
    ssize_t n = pwrite(fd, static_cast<const char*>(bytes) + put, count - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    put += static_cast<size_t>(n);
  }
  return 0;
}

int truncate_stream(FILE* stream, uint64_t length) {
  if (fflush(stream) != 0) return -1;
  return ftruncate(fileno(stream), static_cast<off_t>(length));
}

int prepare_replacement(FILE* fresh, const char* path, FileIdentity* identity) {
  struct stat old_file, new_file;
  if (lstat(path, &old_file) != 0 || fstat(fileno(fresh), &new_file) != 0) return -1;
  if (!S_ISREG(old_file.st_mode) || old_file.st_nlink != 1) return -1;
  if (old_file.st_uid != new_file.st_uid || old_file.st_gid != new_file.st_gid) return -1;
  // Root writes into any file; anybody else into one whose owner may write it (it is theirs).
  static const uid_t user = geteuid();  // asked once: a replacement is made per file
  if (user != 0 && (old_file.st_mode & S_IWUSR) == 0) return -1;
  mode_t bits = old_file.st_mode & 07777;
  if ((new_file.st_mode & 07777) != bits && fchmod(fileno(fresh), bits) != 0) return -1;
  fill_identity(old_file, identity);
  return 0;
}

int replace_file(const char* from, const char* to) { return rename(from, to); }

int replace_file_at_once(const char* from, const char* to) { return rename(from, to); }

int link_file(const char* existing, const char* name) { return link(existing, name); }

// Links followed before a cycle is assumed, as the kernel counts them.
static const int kLinkHops = 40;

int resolve_links(const char* path, std::string* target) {
  target->assign(path);
  for (int hop = 0; hop < kLinkHops; hop++) {
    struct stat st;
    if (lstat(target->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t length = readlink(target->c_str(), &link[0], link.size());
    if (length < 0) return -1;
    link.resize(static_cast<size_t>(length));
    if (link.empty() || link[0] != '/') {
      size_t slash = target->rfind('/');
      link = (slash == std::string::npos ? std::string() : target->substr(0, slash + 1)) + link;
    }
    target->swap(link);
  }
  errno = ELOOP;
  return -1;
}

int check_may_write(const char* path) {
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 || errno == ENOENT) return 0;
  return -1;
}

// The folder of a path: everything before its last separator ("/" for a name in the root).
static std::string folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

int check_replaceable(const char* path) {
  struct stat file;
  if (lstat(path, &file) != 0) return errno == ENOENT ? 0 : -1;
  std::string folder = folder_of(path);
  struct stat parent;
  if (stat(folder.c_str(), &parent) != 0) return -1;
  // In a sticky folder only the owner of a file or of the folder may rename over it.
  uid_t self = geteuid();
  if ((parent.st_mode & S_ISVTX) != 0 && self != 0 && file.st_uid != self && parent.st_uid != self) {
    errno = EPERM;
    return -1;
  }
  // A file mounted over another (a bind mount) cannot be renamed over.
  bool mounted = file.st_dev != parent.st_dev;
#ifdef STATX_MNT_ID
  struct statx file_x, parent_x;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file_x) == 0 &&
      statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &parent_x) == 0 && (file_x.stx_mask & STATX_MNT_ID) != 0 &&
      (parent_x.stx_mask & STATX_MNT_ID) != 0)
    mounted = mounted || file_x.stx_mnt_id != parent_x.stx_mnt_id;
#endif
  if (mounted) {
    errno = EBUSY;
    return -1;
  }
  // An immutable or append-only file cannot be renamed over, even by root.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    bool fixed = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    close(fd);
    if (fixed) {
      errno = EPERM;
      return -1;
    }
  }
  return 0;
}

int keep_what_file_was(FILE* stream, const char* path) {
  struct stat old;
  if (stat(path, &old) != 0) return -1;
  int fd = fileno(stream);
  int result = 0;
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits. A process
  // that may not give the file away may still give it the group, when it is one of its own.
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) result = -1;
  if (fchmod(fd, old.st_mode & 07777) != 0) result = -1;
  return result;
}

int replace_keeping(const char* from, const char* to, const char* aside, bool* kept) {
  *kept = false;
  struct stat st;
  if (lstat(to, &st) != 0) {
    if (errno != ENOENT) return -1;
    return rename(from, to);
  }
  bool linked = link(to, aside) == 0;
  if (!linked) {
    if (errno == EEXIST) return -1;
    // No second name for the old file here (a file system without hard links, or a file that the
    // system keeps this user from linking): it moves aside for the moment instead.
    if (renameat2(AT_FDCWD, to, AT_FDCWD, aside, RENAME_NOREPLACE) != 0) return -1;
  }
  if (rename(from, to) != 0) {
    int saved = errno;
    if (linked)
      unlink(aside);
    else
      rename(aside, to);
    errno = saved;
    return -1;
  }
  *kept = true;
  return 0;
}

int restore_replaced(const char* aside, const char* to, bool kept) {
  if (!kept) return unlink(to);
  return rename(aside, to);
}

int sync_stream(FILE* stream) {
  if (fflush(stream) != 0) return -1;
  return fsync(fileno(stream));
}

void start_writeback(FILE* stream, uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  // A pipe or a file system without it refuses (ESPIPE, EINVAL): the final sync then does it all.
  sync_file_range(fileno(stream), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
  (void)offset;
  (void)length;
#endif
}

int sync_folder(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fsync(fd);
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  if (result != 0 && (errno == EINVAL || errno == ENOTSUP || errno == EROFS)) result = 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

int lock_folder(const char* path, bool wait) {
  // Held until the process ends, which releases it, however it ends. A folder that may be
  // written but not read cannot be opened to lock it: the build goes on without.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 0 : -1;
  while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    int saved = errno;
    close(fd);
    if (saved == ENOLCK || saved == EINVAL || saved == ENOTSUP || saved == EBADF) return 0;
    errno = saved;
    return -1;
  }
  return 0;
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is this one, as every lower one is open. Without
    // a null device the root folder holds the place: writes to it fail and are reported, and no
    // file of the run can take it.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) opened = open("/", O_RDONLY | O_DIRECTORY);
    if (opened != fd) _exit(1);
  }
}

bool prepare_system_name(const char* path, std::string* prepared) {
  prepared->assign(path);
  return true;
}

int remove_prepared_file(const std::string& prepared) { return unlink(prepared.c_str()); }

int rename_prepared(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()); }

int remove_prepared_folder(const std::string& prepared) { return rmdir(prepared.c_str()); }

// The signals that on_interrupt handles.
static const int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// How deep this thread's holds go, and its signal mask from before the first.
static thread_local int interrupt_holds = 0;
static thread_local sigset_t mask_before_holds;

void hold_interrupts() {
  if (interrupt_holds++ > 0) return;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : kInterruptSignals) sigaddset(&blocked, signal_number);
  pthread_sigmask(SIG_BLOCK, &blocked, &mask_before_holds);
}

void release_interrupts() {
  if (--interrupt_holds > 0) return;
  pthread_sigmask(SIG_SETMASK, &mask_before_holds, nullptr);
}

static void (*interrupt_handler)() = nullptr;
// The handled signals (those not ignored from the start), and the thread that waits for them.
static sigset_t waited_signals;
static pthread_t interrupt_thread;

// A handled signal that reaches a thread which does not block it (a broken pipe, always on the
// thread that wrote; the others before the thread that took them had them blocked) only goes on to
// the waiting thread: nothing else is safe here.
static volatile sig_atomic_t broken_pipe_forwarded = 0;

static void forward_signal(int signal_number) {
  int saved = errno;
  if (signal_number == SIGPIPE) broken_pipe_forwarded = 1;
  pthread_kill(interrupt_thread, signal_number);
  errno = saved;
}

static void* wait_for_interrupts(void*) {
  int signal_number = 0;
  while (sigwait(&waited_signals, &signal_number) != 0) {
  }
  interrupt_handler();
  if (signal_number == SIGPIPE) end_by_broken_pipe();
  _exit(1);
}

bool broken_pipe_met() {
  if (broken_pipe_forwarded != 0) return true;
  // A write made while this thread held the interrupts left the signal waiting on it.
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void end_by_broken_pipe() {
  // A broken pipe keeps its usual ending: the default action, unblocked, on this thread.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &fallback, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(1);
}

void on_interrupt(void (*handler)()) {
  interrupt_handler = handler;
  // A signal the tool was started with ignored (nohup, a background job of a script, a parent
  // that ignores SIGPIPE) stays ignored.
  sigemptyset(&waited_signals);
  for (int signal_number : kInterruptSignals) {
    struct sigaction before;
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      sigaddset(&waited_signals, signal_number);
  }
  // This thread blocks them for good, and so every thread it starts from here; the waiting thread
  // blocks a broken pipe too, which the others leave to their writes.
  sigset_t kept = waited_signals;
  sigdelset(&kept, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &waited_signals, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int started = pthread_create(&interrupt_thread, &attributes, wait_for_interrupts, nullptr);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    // No thread to wait on: the signals keep their actions, and a stopped run leaves its
    // temporaries to the next one's look for leftovers.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  sigset_t now = before;
  for (int signal_number : kInterruptSignals)
    if (sigismember(&kept, signal_number)) sigaddset(&now, signal_number);
  sigdelset(&now, SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &now, nullptr);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = forward_signal;
  action.sa_flags = SA_RESTART;
  action.sa_mask = waited_signals;
  for (int signal_number : kInterruptSignals)
    if (sigismember(&waited_signals, signal_number)) sigaction(signal_number, &action, nullptr);
}

bool try_hold_stream(FILE* stream) { return ftrylockfile(stream) == 0; }

// The descriptor hold with a shared lock on its file, or -1 (hold closed) when it has none.
static int shared_hold(int hold) {
  if (hold < 0) return -1;
  while (flock(hold, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    close(hold);
    return -1;
  }
  return hold;
}

int hold_open_file(FILE* stream) { return shared_hold(fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3)); }

void release_hold(int hold) {
  if (hold >= 0) close(hold);
}

int hold_named_file(const char* path) {
  return shared_hold(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int hold_file_in_being(const char* path) {
#ifdef O_PATH
  return open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  (void)path;
  return -1;
#endif
}

int remove_unless_held(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) result = 1;
  } else {
    // Removed only while this lock is held, and only the file that was opened: a run that
    // creates a file under that name takes its hold after, and then finds its name gone.
    struct stat opened, named;
    if (fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
      result = unlink(path);
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

bool file_is_held(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

int make_folder(const char* path) { return mkdir(path, 0777); }

int remove_file(const char* path) { return unlink(path); }

int remove_folder(const char* path) { return rmdir(path); }

int change_folder(const char* path) { return chdir(path); }

int absolute_path(const char* path, char* out, size_t room) {
  size_t length = strlen(path);
  size_t used = 0;
  if (path[0] != '/') {
    if (getcwd(out, room) == nullptr) {
      if (errno == ERANGE) errno = ENAMETOOLONG;
      return -1;
    }
    used = strlen(out);
    if (used + 1 < room && out[used - 1] != '/') out[used++] = '/';
  }
  if (used + length + 1 > room) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out + used, path, length + 1);
  return 0;
}

// Room for the working folder's name.
static const size_t kFolderNameRoom = 8192;

std::string working_folder_name() {
  // getcwd gives the name whole: no "." or separator at its end, the root as "/".
  std::string start(kFolderNameRoom, '\0');
  if (getcwd(&start[0], start.size()) == nullptr) return ".";
  start.resize(strlen(start.c_str()));
  return start;
}

void prepare_process() {
#ifdef __GLIBC__
  // Blocks of a quarter MiB and more come from the system and go back at once: the heap would
  // otherwise keep what each thread freed (it raises the threshold after every such free), and the
  // run would hold far more than the memory it uses.
  mallopt(M_MMAP_THRESHOLD, kDirectBlock);
#endif
}

void mend_path_argument(char*) {}

std::string host_example_path(const std::string& generic) { return generic; }

bool environment_value(const char* name, std::string* value) {
  const char* text = getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

bool console_closes_at_exit() { return false; }

bool is_device_name(const char*, size_t) { return false; }

bool is_stream_name(const char*, size_t) { return false; }

int standard_output_error(int error) { return error; }

const char* system_error_text(int error, char* out, size_t room) {
  snprintf(out, room, "%s", strerror(error));
  return out;
}

int compare_no_case(const char* a, const char* b) { return strcasecmp(a, b); }

int seek_stream(FILE* stream, int64_t offset, int whence) { return fseeko(stream, static_cast<off_t>(offset), whence); }

uint64_t pending_output(FILE* stream) { return __fpending(stream); }

size_t read_stream_unlocked(FILE* stream, void* bytes, size_t count) { return fread_unlocked(bytes, 1, count, stream); }

struct FolderEnumeration {
  DIR* dir = nullptr;
  std::string folder;  // the folder's path, to look at links and entries of unknown kind
  std::string entry_path;
};

static EntryKind kind_of(FolderEnumeration* enumeration, const struct dirent* d) {
  unsigned char type = d->d_type;
  if (type == DT_REG) return EntryKind::file;
  if (type == DT_DIR) return EntryKind::folder;
  if (type != DT_LNK && type != DT_UNKNOWN) return EntryKind::other;
  enumeration->entry_path = enumeration->folder;
  enumeration->entry_path += '/';
  enumeration->entry_path += d->d_name;
  struct stat st;
  if (lstat(enumeration->entry_path.c_str(), &st) != 0) return EntryKind::other;
  bool is_link = S_ISLNK(st.st_mode);
  if (is_link && stat(enumeration->entry_path.c_str(), &st) != 0) return EntryKind::other;
  if (S_ISDIR(st.st_mode)) return is_link ? EntryKind::folder_link : EntryKind::folder;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

// Delivers the next entry; false with errno 0 at the end, or with errno set when readdir failed.
static bool read_entry(FolderEnumeration* enumeration, FolderEntry* entry) {
  errno = 0;
  const struct dirent* d = readdir(enumeration->dir);
  if (d == nullptr) return false;
  entry->name = d->d_name;
  entry->kind = kind_of(enumeration, d);
  return true;
}

FolderEnumeration* folder_begin(const char* path, FolderEntry* entry) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return nullptr;
  FolderEnumeration* enumeration = new FolderEnumeration;
  enumeration->dir = dir;
  enumeration->folder = path;
  if (!read_entry(enumeration, entry)) {
    int saved = errno;
    folder_end(enumeration);
    errno = saved;
    return nullptr;
  }
  return enumeration;
}

bool folder_next(FolderEnumeration* enumeration, FolderEntry* entry) { return read_entry(enumeration, entry); }

void folder_end(FolderEnumeration* enumeration) {
  int saved = errno;
  closedir(enumeration->dir);
  delete enumeration;
  errno = saved;
}

// Appends one code point as UTF-8; false when the room is too small.
static bool put_utf8(uint32_t cp, char* out, size_t room, size_t* used) {
  unsigned char bytes[4];
  size_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<unsigned char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (room - *used < n) return false;
  memcpy(out + *used, bytes, n);
  *used += n;
  return true;
}

size_t utf16_to_utf8(const uint16_t* units, char* out, size_t room) {
  size_t used = 0;
  for (size_t i = 0;; i++) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    if (!put_utf8(cp, out, room, &used)) return 0;
    if (cp == 0) return used;
  }
}

size_t utf8_to_utf16(const char* text, uint16_t* out, size_t room) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  for (;;) {
    uint32_t cp;
    unsigned char b = *s;
    size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      n = 4;
    } else {
      return 0;
    }
    for (size_t k = 1; k < n; k++) {
      if ((s[k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (s[k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    s += n;
    if (cp >= 0x10000) {
      if (room - used < 2) return 0;
      cp -= 0x10000;
      out[used++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      out[used++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      if (room - used < 1) return 0;
      out[used++] = static_cast<uint16_t>(cp);
      if (cp == 0) return used;
    }
  }
}

uint64_t current_filetime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochFiletime + static_cast<uint64_t>(now.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

FILE* divert_standard_output() {
  fflush(stdout);
  int data = dup(STDOUT_FILENO);
  if (data < 0) return nullptr;
  FILE* stream = fdopen(data, "wb");
  if (stream == nullptr) {
    close(data);
    return nullptr;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    int error = errno;
    fclose(stream);
    errno = error;
    return nullptr;
  }
  return stream;
}
