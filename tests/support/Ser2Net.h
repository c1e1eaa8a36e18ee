// A ser2net server for tests: one connection from a loopback port to a
// serial device (the board simulator's pseudo-terminal), from a YAML file of
// its own in a scratch folder. Stop and Start again to restart it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace varlo::test_support {

class Ser2Net {
 public:
  // The installed program, or an empty text.
  static std::string Program() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
      if (access(p, X_OK) == 0) return p;
    return {};
  }

  // A loopback port nothing listens on now.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  // telnet: a telnet(rfc2217) accepter, otherwise a raw tcp one; line:
  // ser2net's settings of the device before any client changes them, such as "9600n81".
  Ser2Net(bool telnet, const std::string& device, const std::string& line)
      : Ser2Net(std::string(telnet ? "telnet(rfc2217)," : ""), device, line) {}
  // layers: the accepter's layers above tcp, each followed by a comma, such
  // as "telnet(rfc2217),ssl(key=K,cert=C),".
  Ser2Net(const std::string& layers, const std::string& device, const std::string& line)
      : port_(FreePort()) {
    char tmpl[] = "/tmp/varlo-ser2net-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::ofstream(dir_ + "/ser2net.yaml") << "%YAML 1.1\n---\n"
                                          << "connection: &board\n"
                                          << "  accepter: " << layers << "tcp,127.0.0.1," << port_ << "\n"
                                          << "  connector: serialdev," << device << "," << line << ",local\n"
                                          << "  options:\n"
                                          << "    kickolduser: true\n"
                                          // Bytes from the port go out at once, not after a wait for more.
                                          << "    chardelay: false\n";
  }
  ~Ser2Net() {
    Stop();
    std::error_code ec;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
  }
  Ser2Net(const Ser2Net&) = delete;
  Ser2Net& operator=(const Ser2Net&) = delete;

  int Port() const { return port_; }

  // Starts the server and waits until its port listens; false (see Log) when
  // it did not come up within 5 s.
  bool Start() {
    const std::string program = Program();
    const std::string config = dir_ + "/ser2net.yaml";
    const std::string pidFile = dir_ + "/ser2net.pid";
    const std::string log = dir_ + "/ser2net.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // -n: stay in the foreground; -u: no UUCP lock files.
    const char* argv[] = {"ser2net", "-n", "-u", "-c", config.c_str(), "-P", pidFile.c_str(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (Listening()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Ends the server the way a service stop does.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/ser2net.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // The port is in the kernel's table of listening TCP sockets.
  bool Listening() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port_);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A") return true;
    }
    return false;
  }

  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace varlo::test_support
