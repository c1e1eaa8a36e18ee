// remotevarlo's command line: the options as parsed, and the program run as
// a separate process the way scripts run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/boardsim/BoardSim.h"
#include "remote/session/CommandLine.h"

// The process's environment, which `Child` copies, minus any names it is told to drop, into the
// environment it hands to `posix_spawn`.
extern char** environ;

using namespace varlo::session;
using namespace std::chrono_literals;

namespace {

// `args` is taken by value, so prepending the program name as argv[0] leaves the caller's list
// alone; the parser then sees the options from index 1 on, as in a real `main`.
ParsedCommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "remotevarlo");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// A file that cannot be opened reads as an empty string rather than failing, which lets the
// polling loops below call this before the dump file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its stderr in a file and an environment of our choice.
struct Child {
  // Stays -1 until the spawn fills it, and goes back to -1 once `Wait` has reaped the child, so
  // the destructor never signals a process that has already been collected.
  pid_t pid = -1;
  std::string errPath;

  // `unset` names variables to drop from the inherited environment and `extra` holds "NAME=value"
  // entries added after the copy; standard output is discarded and standard error truncated into
  // `errPath`.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& unset = {},
        const std::vector<std::string>& extra = {}) {
    // The process id and the shared counter make the name unique per child, so two children in one
    // test, or two test processes at once, never write the same file.
    errPath = std::filesystem::temp_directory_path() / ("remote-cli-" + std::to_string(getpid()) + "-" +
                                                        std::to_string(counter++) + ".err");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool drop = false;
      for (auto& u : unset)
        if (kv.rfind(u + "=", 0) == 0) drop = true;
      if (!drop) env.push_back(kv);
    }
    for (auto& x : extra) env.push_back(x);
    std::vector<char*> envp, argv;
    // These pointers point into the strings of `env` and `all`, which must outlive the
    // `posix_spawn` call below; both are locals of this constructor, so they do.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The program's path serves both as the file to spawn and as argv[0].
    std::vector<std::string> all = {REMOTEVARLO};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 of the child is this file, created or emptied, so each child's messages start
    // fresh.
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // `posix_spawn`, not `posix_spawnp`, so the path is used as given and PATH is not searched.
    posix_spawn(&pid, REMOTEVARLO, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  // Kills and reaps a child still running when the object goes away (for example after a failed
  // assertion), so no test leaves a process or a zombie behind; the error file goes with it, so
  // `Err` must be read first.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove(errPath);
  }
  // Exit status, or -1 when it has not ended within limit.
  int Wait(std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      // `WNOHANG` lets the loop poll every 5 ms instead of blocking, so a program that hangs gives
      // -1 after `limit` instead of stopping the test.
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
        // gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      // On timeout `pid` is left set, so the destructor still kills and reaps the child.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Rereads the whole file on every call, so polling loops see each message as soon as the child
  // writes it.
  std::string Err() const { return ReadFile(errPath); }
  // One counter for every `Child` in the process.
  static inline int counter = 0;
};

}  // namespace

TEST(CommandLine, OptionsAreTakenAsGiven) {
  // Both spellings are mixed here, a value as the next word and a value after "=".
  auto p = Parse({"--port", "/dev/pts/3", "--no-keyboard", "--no-video", "--connect", "--screen-dump=/tmp/s.txt"});
  ASSERT_TRUE(p.Ok()) << p.Error;
  EXPECT_EQ(p.Line.Port, "/dev/pts/3");
  EXPECT_TRUE(p.Line.NoKeyboard);
  EXPECT_TRUE(p.Line.NoVideo);
  EXPECT_TRUE(p.Line.Connect);
  EXPECT_EQ(p.Line.ScreenDump, "/tmp/s.txt");
  EXPECT_FALSE(p.Line.Headless);
  // An empty command line is valid.
  EXPECT_TRUE(Parse({}).Ok());
  struct Log {
    std::vector<const char*> args;
    std::string file;
    bool stamps;
  };
  // `--log` turns time stamps on, `--log-raw` turns them off, and with neither option `Log` stays
  // empty while `LogStamps` defaults to true.
  for (const Log& l : {Log{{"--log", "a.log"}, "a.log", true}, Log{{"--log-raw=b.log"}, "b.log", false},
                       Log{{}, "", true}}) {
    auto q = Parse(l.args);
    ASSERT_TRUE(q.Ok()) << q.Error;
    EXPECT_EQ(q.Line.Log, l.file);
    EXPECT_EQ(q.Line.LogStamps, l.stamps);
  }
  EXPECT_TRUE(Parse({"--list-ports"}).Line.ListPorts);
  EXPECT_FALSE(p.Line.Terminal);
  EXPECT_TRUE(Parse({"--headless", "--port", "/dev/pts/3", "--terminal"}).Line.Terminal);
  // An unknown option still fails when `--help` comes before it, so `--help` does not end the
  // parsing early.
  EXPECT_FALSE(Parse({"--help", "--bogus"}).Ok());
  // These three options take files that must exist (see the `--ca` case in the next table), hence
  // system files that any machine has.
  auto tls = Parse({"--port", "tls://lab1:3001", "--ca", "/etc/hostname", "--cert=/etc/hostname", "--key", "/etc/hosts"});
  ASSERT_TRUE(tls.Ok()) << tls.Error;
  EXPECT_EQ(tls.Line.Ca, "/etc/hostname");
  EXPECT_EQ(tls.Line.Cert, "/etc/hostname");
  EXPECT_EQ(tls.Line.Key, "/etc/hosts");
}

TEST(CommandLine, HelpListsEveryPortFormAndTheTlsOptions) {
  const std::string help = kUsage;
  for (const char* form : {"COM1", "/dev/ttyUSB0", "tcp://HOST:PORT", "rfc2217://HOST:PORT", "tls://HOST:PORT",
                           "rfc2217+tls://HOST:PORT", "unix:PATH", "gensio:STRING", "--ca FILE", "--cert FILE",
                           "--key FILE"})
    EXPECT_NE(help.find(form), std::string::npos) << form;
}

TEST(CommandLine, WebOptions) {
  auto web = Parse({"--web", "0.0.0.0:8443", "--web-tls", "c.pem", "k.pem", "--web-images", "/tmp"});
  ASSERT_TRUE(web.Ok()) << web.Error;
  EXPECT_EQ(web.Line.Web, "0.0.0.0:8443");
  EXPECT_EQ(web.Line.WebTlsCert, "c.pem");
  EXPECT_EQ(web.Line.WebTlsKey, "k.pem");
  EXPECT_EQ(web.Line.WebImages, "/tmp");
}

TEST(CommandLine, BadLinesAreRefusedInOneLine) {
  struct Case {
    std::vector<const char*> args;
    const char* words;
  };
  // Each case gives a refused line and words its one-line error must contain.
  for (const Case& c : {Case{{"--bogus"}, "unknown option --bogus"},
                        Case{{"stray"}, "unexpected argument stray"},
                        Case{{"--port"}, "--port needs a value"},
                        Case{{"--port="}, "--port needs a value"},
                        Case{{"--connect=yes"}, "--connect takes no value"},
                        Case{{"--floppy", "/nonexistent/a.img"}, "--floppy /nonexistent/a.img: No such file"},
                        Case{{"--floppy", "/tmp"}, "not an image file"},
                        Case{{"--headless"}, "--headless needs --port"},
                        Case{{"--list-ports", "--port", "/dev/ttyS0"}, "--list-ports takes no other option"},
                        Case{{"--log", "a.log", "--log-raw", "b.log"}, "--log and --log-raw exclude each other"},
                        Case{{"--log"}, "--log needs a value"},
                        Case{{"--cert", "/etc/hostname"}, "--cert needs --key"},
                        Case{{"--key", "/etc/hostname"}, "--key needs --cert"},
                        Case{{"--ca", "/nonexistent/ca.pem"}, "--ca /nonexistent/ca.pem: No such file"},
                        Case{{"--web", "8080", "--web-tls", "c.pem"}, "--web-tls needs CERT and KEY"},
                        Case{{"--web-tls", "c.pem", "k.pem"}, "--web-tls needs --web"},
                        Case{{"--web-images", "/tmp"}, "--web-images needs --web"},
                        Case{{"--web", "8080", "--web-images", "/nonexistent"}, "not a directory"},
                        Case{{"--lab", "lab.yaml", "--port", "/dev/ttyS0"}, "--port cannot go with --lab"},
                        Case{{"--lab", "lab.yaml", "--control", "a.sock"}, "--control cannot go with --lab"},
                        Case{{"--lab", "lab.yaml", "--log", "a.log"}, "--log cannot go with --lab"},
                        Case{{"--lab", "lab.yaml", "--web", "8080", "--web-images", "/tmp"}, "--web-images cannot go with --lab"}}) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.Ok()) << c.words;
    EXPECT_NE(p.Error.find(c.words), std::string::npos) << p.Error;
    // The whole message fits on one line.
    EXPECT_EQ(p.Error.find('\n'), std::string::npos) << p.Error;
  }
}

TEST(Program, RefusesBadLinesAndAMissingDisplayBeforeAnyWindow) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> unset;
    int status;
    const char* words;
  };
  // With all three unset the program finds no display, which the cases pair with `--headless`.
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  // Status 2 marks a refused command line or a missing display; status 1 marks a failure after
  // parsing, such as a port or address that cannot be used.
  for (const Case& c : {Case{{"--bogus"}, {}, 2, "remotevarlo: unknown option --bogus"},
                        Case{{"--floppy", "/nonexistent/a.img"}, {}, 2, "remotevarlo: --floppy /nonexistent/a.img"},
                        Case{{}, noDisplay, 2, "use --headless"},
                        Case{{"--headless", "--port", "/nonexistent/tty"}, noDisplay, 1,
                             "remotevarlo: Cannot open the serial port: /nonexistent/tty does not exist"},
                        Case{{"--headless", "--port", "tcp://127.0.0.1"}, noDisplay, 1, "expected tcp://HOST:PORT"},
                        Case{{"--headless", "--port", "tcp://nonexistent.invalid:1"}, noDisplay, 1,
                             "unknown host nonexistent.invalid"},
                        Case{{"--web", "host:80"}, {}, 2, "--web host:80: not an IP address"},
                        Case{{"--web", "70000"}, {}, 2, "the port must be a number"},
                        Case{{"--headless", "--port", "/dev/null", "--web", "192.0.2.1:8080"}, noDisplay, 1,
                             "remotevarlo: cannot listen on 192.0.2.1:8080"}}) {
    Child child(c.args, c.unset);
    EXPECT_EQ(child.Wait(), c.status) << c.words;
    const std::string err = child.Err();
    EXPECT_NE(err.find(c.words), std::string::npos) << err;
    // Exactly one newline means the program wrote just its one error line to standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  Child version({"--version"}, noDisplay);
  // `--version` succeeds with no display at all.
  EXPECT_EQ(version.Wait(), 0);
}

// On every address no browser elsewhere could open 0.0.0.0: the page is
// given by the host's name, and the addresses it answers on are listed.
TEST(Program, WebConsoleOnEveryAddressIsGivenByTheHostsName) {
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  // Port 0 leaves the listening port unfixed, which is why the checks below match the URLs only up
  // to the colon.
  Child child({"--headless", "--port", line.SlavePath(), "--web", "0.0.0.0:0"},
              {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for the line listing the addresses, which the checks below need.
  while (child.Err().find("every address") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string err = child.Err();
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it fills
  // the rest.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_NE(err.find("remotevarlo: web console at http://" + std::string(host) + ":"), std::string::npos) << err;
  EXPECT_NE(err.find(", view only at http://" + std::string(host) + ":"), std::string::npos) << err;
  const std::string urls = err.substr(0, err.find('\n'));
  EXPECT_EQ(urls.find("0.0.0.0"), std::string::npos) << err;
  const size_t listed = err.find("remotevarlo: the web console answers on every address of this host: ");
  ASSERT_NE(listed, std::string::npos) << err;
  EXPECT_NE(err.find("127.0.0.1", listed), std::string::npos) << err;
  kill(child.pid, SIGTERM);
  // SIGTERM ends the program with status 0.
  EXPECT_EQ(child.Wait(), 0) << child.Err();
}

TEST(Program, ListPortsPrintsOneLineADeviceWithoutADisplay) {
  const std::string out =
      std::filesystem::temp_directory_path() / ("remote-cli-ports-" + std::to_string(getpid()) + ".txt");
  // Run through the shell so `env -u` can drop the display variables and the output can go to a
  // file.
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " REMOTEVARLO " --list-ports > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // This machine's devices, whatever they are: each line holds a path, the
  // device and a description, two spaces apart.
  std::istringstream lines(ReadFile(out));
  // A machine with no serial devices gives no lines, and then only the exit status is checked.
  for (std::string l; std::getline(lines, l);) {
    // For a line "P  /dev/D  text", `a` is the first double space and `b` the second; `b + 2`
    // below the length means the description is not empty.
    const size_t a = l.find("  "), b = l.find("  ", a + 2);
    ASSERT_NE(b, std::string::npos) << l;
    EXPECT_EQ(l.rfind("/dev/", 0), 0u) << l;
    EXPECT_EQ(l.substr(a + 2, 5), "/dev/") << l;
    EXPECT_GT(l.size(), b + 2) << l;
  }
  std::filesystem::remove(out);
}

TEST(Program, HeadlessSaysOnStandardErrorWhenThePortGoesAndComesBack) {
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board(line, 2000);
  // The adapter's device node, played by a link to the pseudo-terminal.
  const std::string node =
      std::filesystem::temp_directory_path() / ("remote-cli-ttyUSB-" + std::to_string(getpid()));
  // The program is given the link, not the pseudo-terminal, so the test can take the port away and
  // bring it back under the same name.
  std::filesystem::create_symlink(line.SlavePath(), node);
  Child child({"--headless", "--port", node, "--no-keyboard"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ASSERT_TRUE(board.HelloUntilAnswered(200, 10000).ok);
  // Polls standard error for up to 5 s and checks once more at the end, so a message that lands
  // just at the deadline still counts.
  auto waitForErr = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (child.Err().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return child.Err().find(text) != std::string::npos;
  };
  // The link is removed before the line is replaced, so the name does not point at the new
  // pseudo-terminal until the message below has been checked.
  std::filesystem::remove(node);
  line = boardsim::BoardLine::CreatePty();  // the board's end closes: the port hangs up
  EXPECT_TRUE(waitForErr("remotevarlo: Port lost: " + node + " - waiting for it to come back\n")) << child.Err();
  // The link now points at the new pseudo-terminal, under the same name the program was given.
  std::filesystem::create_symlink(line.SlavePath(), node);
  EXPECT_TRUE(waitForErr("remotevarlo: Port back: " + node + "\n")) << child.Err();
  // The board's hello is answered on the new line, so the program has really reconnected, not just
  // said so.
  EXPECT_TRUE(board.Hello(0, 0, 0).ok);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.Err();
  std::filesystem::remove(node);
}

TEST(Program, HeadlessServesTheBoardAndEndsOnSigterm) {
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board(line, 2000);
  const std::string dump =
      std::filesystem::temp_directory_path() / ("remote-cli-dump-" + std::to_string(getpid()) + ".txt");
  const std::string log = dump + ".log";
  Child child({"--headless", "--port", line.SlavePath(), "--no-keyboard", "--screen-dump", dump, "--log-raw", log},
              {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  auto hello = board.HelloUntilAnswered(200, 10000);
  // `mismatches.at(0)` is only read when the assertion fails.
  ASSERT_TRUE(hello.ok) << hello.mismatches.at(0);
  ASSERT_TRUE(board.Print("Head\r\n\x1B[0m\r").ok);
  ASSERT_TRUE(board.Video(0x0200, 0, 0, 0).ok);  // back to the top left
  // Overwrites "Head" from the top left, so the first screen row reads "Headless".
  ASSERT_TRUE(board.Print("Headless").ok);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls until the dump file starts with the new screen, for up to 5 s.
  while (ReadFile(dump).rfind("Headless", 0) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string text = ReadFile(dump);
  // The row is 80 columns wide: the 8 characters of "Headless" and 72 spaces.
  EXPECT_EQ(text.rfind("Headless" + std::string(72, ' ') + "\n", 0), 0u) << text;
  // The cursor is given as column then row: after eight characters on the top row, "8 0".
  EXPECT_NE(text.find("\ncursor 8 0\n"), std::string::npos);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.Err();
  // RemoteVarlo's own messages on standard error, the board's screen in the dump.
  EXPECT_EQ(child.Err(), "remotevarlo: Remote console Varlo " VARLO_VERSION ": connected to " + line.SlavePath() + "\n");
  // The port was closed by the disconnect sequence: nobody answers now.
  boardsim::Result r;
  // A request sent after the program has ended.
  line.Send(boardsim::RequestBytes(0x0B, 0, 0, 0, 0));
  board.ExpectSilence(r, 100);
  EXPECT_TRUE(r.ok);
  // The teletype output, as text; the disconnect wrote the unfinished line.
  EXPECT_EQ(ReadFile(log), "Head\n\u2190[0mHeadless");
  std::filesystem::remove(dump);
  std::filesystem::remove(log);
}

TEST(Program, HeadlessShowsTheOsConsoleInTheDumpAndTheLogAndSaysWhenTheLineChangesHands) {
  boardsim::BoardLine line = boardsim::BoardLine::CreatePty();
  boardsim::Board board(line, 2000);
  const std::string dump =
      std::filesystem::temp_directory_path() / ("remote-cli-os-" + std::to_string(getpid()) + ".txt");
  const std::string log = dump + ".log";
  Child child({"--headless", "--port", line.SlavePath(), "--screen-dump", dump, "--log", log},
              {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ASSERT_TRUE(board.HelloUntilAnswered(200, 10000).ok);
  ASSERT_TRUE(board.Print("Booting Linux\r\n").ok);
  // Sent as plain bytes on the line, outside the board's requests, the way an operating system's
  // console output arrives.
  const std::string boot = "[    0.000000] Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)\r\n"
                           "\x1b[1;32mOK\x1b[0m reached target\r\n/ # ";
  line.Send(boardsim::Bytes(boot.begin(), boot.end()));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the prompt's row reaches the dump.
  while (ReadFile(dump).find("\n/ #") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string text = ReadFile(dump);
  // The dump shows the text with the escapes removed.
  EXPECT_EQ(text.rfind("[    0.000000] Linux version 6.1.0", 0), 0u) << text;
  EXPECT_NE(text.find("\nOK reached target"), std::string::npos) << text;
  EXPECT_NE(text.find("\n0A0A0707"), std::string::npos) << text;  // "OK" bright green
  // After "/ # " on the third row the cursor is at column 4, row 2.
  EXPECT_NE(text.find("\ncursor 4 2\n"), std::string::npos) << text;
  // A reset: the hello is answered and the BIOS console is back.
  ASSERT_TRUE(board.Hello(0, 0, 0).ok);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.Err();
  // Three messages: the connection, the switch to the OS console, and the switch back on the
  // board's hello.
  EXPECT_EQ(child.Err(), "remotevarlo: Remote console Varlo " VARLO_VERSION ": connected to " + line.SlavePath() +
                             "\nremotevarlo: OS console: text on the line, shown as a terminal\n"
                             "remotevarlo: BIOS console: the board's hello (a reset)\n");
  // The log: the BIOS's teletype line, then the OS console's lines without escapes, each stamped.
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  // The stamp's width is taken from its template: 24 characters with the trailing space.
  const size_t stamp = std::string("YYYY-MM-DD HH:MM:SS.mmm ").size();
  // Lines no longer than a stamp are kept whole.
  for (std::string l; std::getline(in, l);) lines.push_back(l.size() > stamp ? l.substr(stamp) : l);
  // The unfinished prompt "/ # " is not among the lines, and `getline` would have returned it if
  // the file held it.
  EXPECT_EQ(lines, (std::vector<std::string>{"Booting Linux",
                                             "[    0.000000] Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)",
                                             "OK reached target"}));
  std::filesystem::remove(dump);
  std::filesystem::remove(log);
}
