/*
 * Implements the shared fixtures: temporary folders, environment overrides, loopback ports, child
 * processes and file helpers. StartListener draws a FreePort and calls the caller's start
 * function. It then polls /proc until the child, or a process it started, holds a listening socket
 * on that port, and tries again up to eight times. ChildProcess puts each child in a process group
 * of its own; Stop signals that group and reaps the child, and status_ stays -1 until the child is
 * reaped. InChild and StderrCapture keep identity changes and stderr redirection from outliving
 * their use.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qeltest {

namespace fs = boost::filesystem;

TempDir::TempDir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's, giving a folder such as
  // /tmp/qeltest-a1B2c3.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  // Tests may leave read-only files and folders behind; make them removable first.
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    chmod(it->path().c_str(), fs::is_directory(it->symlink_status()) ? 0700 : 0600);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

EnvGuard::EnvGuard(const std::string& name, const char* value) : name_(name) {
  // The old value is copied now, because the string getenv points to may be replaced once setenv
  // changes the variable.
  const char* old = getenv(name.c_str());
  if (old) {
    had_ = true;
    old_ = old;
  }
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  // A variable that did not exist before is unset again, not left set to an empty string.
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then reads which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  // Closing releases the port, so another process may bind it before the caller does;
  // StartListener checks for exactly that.
  close(fd);
  return ntohs(addr.sin_port);
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0 as in FreePort, so the kernel chooses the port, and the open socket keeps it
  // taken.
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no loopback port to hold closed");
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

namespace {

// The inodes of the sockets listening on the port of 127.0.0.1 or of every address.
std::vector<std::string> ListeningInodes(unsigned short port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const bool ours = local == std::string("0100007F") + want || local == std::string("00000000") + want;
    // State 0A is TCP_LISTEN. The inode column is what /proc/<pid>/fd links name as
    // socket:[inode].
    if (ours && state == "0A") inodes.push_back(inode);
  }
  return inodes;
}

pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. The fields after it are the state and then the parent pid.
  size_t end = stat.rfind(')');
  // A stat file that cannot be read, for example of a process that has ended, gives 0, which ends
  // DescendsFrom's walk.
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

bool DescendsFrom(pid_t pid, pid_t ancestor) {
  // Climbs parent links until it meets the ancestor, reaches init (1) or 0, or has taken 64 steps.
  for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = ParentOf(pid)) {
    if (pid == ancestor) return true;
  }
  return false;
}

// Whether the process or one it started holds one of the sockets.
bool HeldBy(pid_t ancestor, const std::vector<std::string>& inodes) {
  if (inodes.empty()) return false;
  boost::system::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    // Only numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    boost::system::error_code fdError;
    // A process whose fd folder cannot be read, such as another user's or one that just exited, is
    // skipped.
    for (fs::directory_iterator fd(proc->path() / "fd", fdError); !fdError && fd != end; fd.increment(fdError)) {
      char link[64] = {};
      // The buffer is zeroed and read one byte short, so the link text always ends in a NUL.
      if (readlink(fd->path().c_str(), link, sizeof link - 1) <= 0) continue;
      for (const std::string& inode : inodes) {
        if (std::string(link) == "socket:[" + inode + "]" && DescendsFrom(std::stoi(name), ancestor)) return true;
      }
    }
  }
  return false;
}

bool WaitForListener(ChildProcess& process, unsigned short port) {
  // Polls every 5 ms and gives up after ten seconds, or as soon as the child has ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process.running() && std::chrono::steady_clock::now() < deadline) {
    if (HeldBy(process.pid(), ListeningInodes(port))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

bool StartListener(const std::function<ChildProcess(unsigned short)>& start, ChildProcess* process,
                   unsigned short* port) {
  // Each failed try kills the child's whole group before a new free port is drawn. After eight
  // failures the caller gets false, with *port left at the last port tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    *port = FreePort();
    *process = start(*port);
    if (WaitForListener(*process, *port)) return true;
    process->Stop(SIGKILL);
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile,
                           const std::string& workDir) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  std::vector<char*> args;
  // execvp wants char* const*. The strings stay alive in argv through fork and exec, so these
  // pointers remain valid in the child.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The write end closes when exec succeeds (or the child gives up): reading it to its end waits until the
  // child runs the program, so a test never sees the process while it still is a copy of the test.
  int started[2];
  // O_CLOEXEC closes the child's copy of the write end at exec; if exec fails, _exit closes it
  // instead.
  if (pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) {
    close(started[0]);
    close(started[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only the child runs this block. It exits with 126 when chdir fails and 127 when exec fails,
    // the codes a shell uses.
    if (!logFile.empty()) {
      int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    // A group of its own lets Stop signal the child and everything it started in one call.
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent drops its own write end first; otherwise read would never see end of file.
  close(started[1]);
  char ignored;
  // The loop repeats only on EINTR. A return of 0 (end of file) means exec has run or the child
  // has exited.
  while (read(started[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
}

ChildProcess::~ChildProcess() {
  // A child that has already been reaped (status_ >= 0) is not signalled, since its pid may belong
  // to another process by now.
  if (pid_ > 0 && status_ < 0) Stop(SIGKILL);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // The moved-from object gives up the pid, so its destructor leaves the child alone.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Any child this object still owns is killed and reaped before it takes over the other's.
    if (pid_ > 0 && status_ < 0) Stop(SIGKILL);
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  // A result of 0 means still running. The child's pid means it has ended, and its status is kept.
  // -1 counts as not running and leaves status_ at -1.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return r == 0;
}

int ChildProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  // -pid reaches the whole group made by setpgid, and the second call reaches the child itself
  // even when it is no longer in that group.
  kill(-pid_, signal);
  kill(pid_, signal);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  return status_;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child never started, or one waitpid could not report on, gives -1.
  if (status_ < 0) return -1;
  // An exit with code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int RunCommand(const std::string& command, std::string* output) {
  // 2>&1 sends stderr into the same pipe, so the output holds both streams in the order they were
  // written.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (output) *output = out;
  // A command ended by a signal gives -1 rather than an exit code.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadFile(const std::string& path) {
  // A missing or unreadable file gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The check comes after the write, so both a file that cannot be opened and a failed write
  // throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string FindProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // The system folders are searched after PATH, so programs kept in sbin are still found when PATH
  // leaves it out.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = dir + "/" + name;
    // The first executable match wins. An empty result means none was found, and the server
    // fixtures then fall back to a fixed path.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string InChild(const std::function<std::string()>& fn, bool asOrdinaryUser) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    // Groups, then the group id, then the user id are dropped, in that order, because once the
    // user id is no longer root the group changes would be refused. Any failure exits with 2.
    if (asOrdinaryUser && getuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    std::string out = fn();
    ssize_t written = write(pipeFds[1], out.data(), out.size());
    // Exit 3 means the pipe took less than the whole result. Any status but 0 makes the parent
    // return "child failed" whatever it read.
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[256];
  // Reads to end of file, which comes only when the child's write end closes. That is why the
  // parent closed its own copy above.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

StderrCapture::StderrCapture() : file_(dir_.file("stderr")) {
  // Output still buffered for stderr goes to the real stderr before fd 2 is switched.
  fflush(stderr);
  saved_ = dup(2);
  FILE* f = fopen(file_.c_str(), "w");
  if (f) {
    // fd 2 now refers to the file, and closing f leaves that descriptor open. If the file cannot
    // be opened, nothing is captured and Text returns an empty string.
    dup2(fileno(f), 2);
    fclose(f);
  }
}

StderrCapture::~StderrCapture() { Restore(); }

std::string StderrCapture::Text() {
  // Restoring flushes stderr into the file first, so Text sees everything. A later call finds
  // saved_ at -1 and only reads the file again.
  Restore();
  return ReadFile(file_);
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

}  // namespace qeltest

namespace qeltest {

void WriteFileLogConfig(const std::string& folder) {
  // out.log is a relative path, so the log lands in the working folder of the process that reads
  // this config.
  WriteFile(folder + "/log4cxx.properties",
            "log4j.rootLogger=TRACE, f\n"
            "log4j.appender.f=org.apache.log4j.FileAppender\n"
            "log4j.appender.f.File=out.log\n"
            "log4j.appender.f.layout=org.apache.log4j.PatternLayout\n"
            "log4j.appender.f.layout.ConversionPattern=[%p] %m%n\n");
}

}  // namespace qeltest
