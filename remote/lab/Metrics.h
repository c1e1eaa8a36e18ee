// The lab's figures for Prometheus: every board's state and counters and the
// process's own CPU, memory and descriptors, in the text exposition format
// 0.0.4 (what a scrape of /metrics gets).
//
// Per board, labelled board="NAME":
//   remotevarlo_board_connected           gauge 0/1: a connection runs (also while its port is lost)
//   remotevarlo_board_port_lost           gauge 0/1: the port went away and is waited for
//   remotevarlo_board_console_mode{mode}  gauge, one series per mode ("bios", "terminal"), 1 for the
//                                         mode in force and 0 for the other (a state set: alerts and
//                                         graphs select by label, and both series always exist)
//   remotevarlo_board_state{state}        gauge, likewise per state: idle, waiting, connected,
//                                         no_protocol, port_lost, os_console
//   remotevarlo_port_reopens_total        counter: a lost port opened again
//   remotevarlo_link_errors_total{kind}   counter per kind: checksum, nak, timeout, framing
//   remotevarlo_bytes_received_total      counter: bytes from the port
//   remotevarlo_bytes_sent_total          counter: bytes to the port
//   remotevarlo_floppy_sectors_total{op}  counter: 512-byte sectors, op="read" or "write"
//   remotevarlo_keys_sent_total           counter: keys the board took (BIOS) or typed (OS console)
//   remotevarlo_web_pages                 gauge: web pages watching the board
// The process, as Prometheus' client libraries name them: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_start_time_seconds,
// process_open_fds, process_max_fds (read from /proc/self).
//
// Plain C++; safe from any thread (it reads only what it is given, and /proc).
#pragma once

#include <string>
#include <vector>

#include "remote/session/Session.h"

namespace varlo::lab {

struct BoardMetrics {
  std::string Name;
  bool Connected = false;
  bool PortLost = false;
  session::ConsoleMode Mode = session::ConsoleMode::Bios;
  session::ConnectionState State = session::ConnectionState::Idle;
  session::SessionCounters Counters;
  int WebPages = 0;
};

// The process's own figures, from /proc/self (0 where one cannot be read).
struct ProcessFigures {
  double CpuSeconds = 0;      // user and system time
  double ResidentBytes = 0;
  double VirtualBytes = 0;
  double StartTimeSeconds = 0;  // since the Unix epoch
  double OpenFds = 0;
  double MaxFds = 0;
};
ProcessFigures ReadProcessFigures();

// The whole exposition: the boards' families, then the process's.
std::string MetricsText(const std::vector<BoardMetrics>& boards);

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(const std::string& value);

}  // namespace varlo::lab
