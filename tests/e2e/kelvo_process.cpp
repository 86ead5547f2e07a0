/*
 * Starts the kelvo binary as a child process, through runProcess for a command that ends or
 * posix_spawn for the background server. Both take the environment as KEY=value strings, which
 * kelvoEnv builds. A Daemon spawns in its constructor, and running() then polls the child and
 * stores its exit status once. waitHealthy, wait and the destructor all rely on that stored
 * status.
 */
#include "e2e/kelvo_process.h"

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "net/http_client.h"

namespace kelvo::e2e {

const char* kelvoBinary() {
  const char* env = std::getenv("KELVO_BINARY");
  // An empty KELVO_BINARY counts as unset.
  return env != nullptr && *env != '\0' ? env : KELVO_BINARY;
}

std::vector<std::string> kelvoEnv(const std::string& home, const std::string& keyFile,
                                  const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", home},
      {"KELVO_HOME", home + "/state"},
      {"KELVO_KEY_FILE", keyFile},
      {"KELVO_CHATS", "0"},
  };
  // Assignment replaces a default of the same name, so passing KELVO_CHATS=1 leaves one entry, not
  // two.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which makes bind pick an unused port; getsockname then reads it
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

base::ProcessResult runKelvo(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             std::optional<std::string> input) {
  base::ProcessSpec spec;
  spec.path = kelvoBinary();
  spec.args = args;
  spec.env = env;
  spec.input = std::move(input);
  spec.timeout = std::chrono::seconds(60);
  return base::runProcess(spec);
}

Daemon::Daemon(std::vector<std::string> env, std::string stderrPath) : stderrPath_(std::move(stderrPath)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Both streams open the same file separately, so O_APPEND is what keeps one from overwriting the
  // other.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv = {const_cast<char*>(kelvoBinary()), const_cast<char*>("serve"), nullptr};
  std::vector<char*> envp;
  // The pointers borrow from env, which as a by-value parameter outlives the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Daemon::~Daemon() {
  // kill with pid -1 would signal every process it may reach, and a reaped pid may already belong
  // to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

bool Daemon::running() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

bool Daemon::waitHealthy(const std::string& addr, std::chrono::milliseconds limit) {
  net::HttpClient http(std::chrono::seconds(2));
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Checked before each probe, so a daemon that dies at startup ends the wait early.
    if (!running()) return false;
    try {
      net::ClientRequest req;
      req.url = "http://" + addr + "/healthz";
      if (http.send(req, base::Context::background()).status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Daemon::signal(int sig) { ::kill(pid_, sig); }

int Daemon::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The exit is tested before the deadline, so a zero limit still reports a child that has already
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *status_;
}

std::string Daemon::stderrText() const { return base::tryReadFile(stderrPath_).value_or(""); }

}  // namespace kelvo::e2e
