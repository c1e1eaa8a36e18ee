/*
 * Builds the Prometheus text exposition for the lab. MetricsText walks the given boards once per
 * family: Writer writes the family's HELP and TYPE lines, then one sample per board (or per board
 * and label value). It ends with the process's own figures, which ReadProcessFigures reads from
 * /proc on each call. Writer only appends to one string that Take hands back, so families come out
 * in the order MetricsText calls them. Label values are escaped inside Sample, while names and
 * HELP texts are written as given.
 */
#include "remote/lab/Metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace varlo::lab {

namespace {

// Writes the shortest text that reads back as the same double, e.g. 0.25 gives "0.25".
std::string Number(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Bools reach this overload as uint64_t{flag}, giving "0" or "1".
std::string Number(uint64_t v) { return std::to_string(v); }

// One family of the exposition: its HELP and TYPE lines, then its samples.
class Writer {
 public:
  void Family(const std::string& name, const char* type, const char* help) {
    out_ += "# HELP " + name + " " + help + "\n";
    out_ += "# TYPE " + name + " " + type + "\n";
  }
  // labels: name="value" pairs, the values escaped here.
  void Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
              const std::string& value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k + "=\"" + EscapeLabelValue(v) + "\"";
      }
      out_ += '}';
    }
    out_ += ' ' + value + '\n';
  }
  // Called once, after the last family, to hand the whole text over.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Any mode other than Terminal is reported as "bios".
const char* ModeLabel(session::ConsoleMode mode) {
  return mode == session::ConsoleMode::Terminal ? "terminal" : "bios";
}

const char* StateLabel(session::ConnectionState state) {
  switch (state) {
    case session::ConnectionState::Idle: return "idle";
    case session::ConnectionState::Waiting: return "waiting";
    case session::ConnectionState::Connected: return "connected";
    case session::ConnectionState::NoProtocol: return "no_protocol";
    case session::ConnectionState::PortLost: return "port_lost";
    case session::ConnectionState::OsConsole: return "os_console";
  }
  // Reached only for a value outside the enumerators the switch lists.
  return "idle";
}

// Every state, so each board gets one series per state with 1 only on its current one; this order
// is the order of the series.
constexpr session::ConnectionState kStates[] = {
    session::ConnectionState::Idle,       session::ConnectionState::Waiting,
    session::ConnectionState::Connected,  session::ConnectionState::NoProtocol,
    session::ConnectionState::PortLost,   session::ConnectionState::OsConsole,
};

// An unreadable file yields an empty string, which the callers then treat as no data.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // sysconf returns -1 on failure, so the stat fields are read only when ticks is positive.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the command name in parentheses may hold spaces; the
  // fields are counted from the last ')' on (the state is field 3).
  const std::string stat = ReadAll("/proc/self/stat");
  const size_t paren = stat.rfind(')');
  if (paren != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(paren + 1));
    std::vector<std::string> v{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // n is the field's 1-based number as /proc/self/stat counts it, and v[0] is field 3 (the
    // state), so field 14 is v[11]. A missing field, or n below 3 (whose unsigned difference wraps
    // past v.size()), gives 0.
    auto field = [&](size_t n) { return n - 3 < v.size() ? std::strtod(v[n - 3].c_str(), nullptr) : 0.0; };
    f.CpuSeconds = (field(14) + field(15)) / ticks;  // utime + stime
    // Field 23 is already in bytes, while field 24 (resident set) counts pages and is scaled by
    // the page size.
    f.VirtualBytes = field(23);
    f.ResidentBytes = field(24) * page;
    // starttime is in ticks since boot; the boot's own time is btime in /proc/stat.
    std::istringstream all(ReadAll("/proc/stat"));
    // btime is boot time in epoch seconds, and starttime (field 22) is ticks since boot, so their
    // sum is the start in epoch seconds.
    for (std::string line; std::getline(all, line);)
      if (line.rfind("btime ", 0) == 0) f.StartTimeSeconds = std::strtod(line.c_str() + 6, nullptr) + field(22) / ticks;
  }
  // Counts every name not starting with '.', which skips "." and "..". The descriptor opendir
  // holds is among those counted: stdin, stdout, stderr and it give 4, reported as 3.
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    f.OpenFds = n - 1;  // the directory's own descriptor aside
  }
  rlimit limit{};
  // The soft limit, the one that actually stops new opens.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) f.MaxFds = static_cast<double>(limit.rlim_cur);
  return f;
}

std::string MetricsText(const std::vector<BoardMetrics>& boards) {
  Writer w;
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // One family labelled only by board, with the value computed per board by the callback.
  auto perBoard = [&](const std::string& name, const char* type, const char* help, auto value) {
    w.Family(name, type, help);
    for (const BoardMetrics& b : boards) w.Sample(name, {{"board", b.Name}}, value(b));
  };

  perBoard("remotevarlo_board_connected", "gauge", "Whether a connection with the board runs (1), its port lost or not.",
           [](const BoardMetrics& b) { return Number(uint64_t{b.Connected}); });
  perBoard("remotevarlo_board_port_lost", "gauge", "Whether the board's port went away and is waited for (1).",
           [](const BoardMetrics& b) { return Number(uint64_t{b.PortLost}); });

  w.Family("remotevarlo_board_console_mode", "gauge",
           "The console that owns the board's line: 1 for the mode in force, 0 for the other.");
  // Both modes for every board, so each series exists even at 0.
  for (const BoardMetrics& b : boards)
    for (session::ConsoleMode m : {session::ConsoleMode::Bios, session::ConsoleMode::Terminal})
      w.Sample("remotevarlo_board_console_mode", Labels{{"board", b.Name}, {"mode", ModeLabel(m)}},
               Number(uint64_t{b.Mode == m}));

  w.Family("remotevarlo_board_state", "gauge", "The board's connection state: 1 for the state it is in, 0 for the others.");
  for (const BoardMetrics& b : boards)
    for (session::ConnectionState s : kStates)
      w.Sample("remotevarlo_board_state", Labels{{"board", b.Name}, {"state", StateLabel(s)}},
               Number(uint64_t{b.State == s}));

  perBoard("remotevarlo_port_reopens_total", "counter", "Times the board's lost port was opened again.",
           [](const BoardMetrics& b) { return Number(b.Counters.PortReopens); });

  w.Family("remotevarlo_link_errors_total", "counter",
           "Faults of the board's serial link by kind: checksum (a broken frame from the board), nak (the board "
           "refused a frame), timeout (an exchange abandoned), framing (bytes outside any frame).");
  // One series per (kind, count) pair the board's counters hold, in their iteration order.
  for (const BoardMetrics& b : boards)
    for (const auto& [kind, count] : b.Counters.LinkErrors)
      w.Sample("remotevarlo_link_errors_total", Labels{{"board", b.Name}, {"kind", kind}}, Number(count));

  perBoard("remotevarlo_bytes_received_total", "counter", "Bytes received from the board's port.",
           [](const BoardMetrics& b) { return Number(b.Counters.BytesIn); });
  perBoard("remotevarlo_bytes_sent_total", "counter", "Bytes sent to the board's port.",
           [](const BoardMetrics& b) { return Number(b.Counters.BytesOut); });

  w.Family("remotevarlo_floppy_sectors_total", "counter", "512-byte floppy sectors the board read or wrote.");
  for (const BoardMetrics& b : boards) {
    w.Sample("remotevarlo_floppy_sectors_total", Labels{{"board", b.Name}, {"op", "read"}},
             Number(b.Counters.FloppySectorsRead));
    w.Sample("remotevarlo_floppy_sectors_total", Labels{{"board", b.Name}, {"op", "write"}},
             Number(b.Counters.FloppySectorsWritten));
  }

  perBoard("remotevarlo_keys_sent_total", "counter",
           "Keys sent to the board: taken by its BIOS, or typed to its OS console (one a character).",
           [](const BoardMetrics& b) { return Number(b.Counters.KeysSent); });
  perBoard("remotevarlo_web_pages", "gauge", "Web pages watching the board.",
           [](const BoardMetrics& b) { return Number(static_cast<uint64_t>(b.WebPages > 0 ? b.WebPages : 0)); });

  // Read fresh at each scrape, and written after all the board families.
  const ProcessFigures p = ReadProcessFigures();
  w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.Sample("process_cpu_seconds_total", {}, Number(p.CpuSeconds));
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.Sample("process_resident_memory_bytes", {}, Number(p.ResidentBytes));
  w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  w.Sample("process_virtual_memory_bytes", {}, Number(p.VirtualBytes));
  w.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  w.Sample("process_start_time_seconds", {}, Number(p.StartTimeSeconds));
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.Sample("process_open_fds", {}, Number(p.OpenFds));
  w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.Sample("process_max_fds", {}, Number(p.MaxFds));
  return w.Take();
}

}  // namespace varlo::lab
