// Fuzz target: the lab file's reader and checks (a file an administrator
// writes by hand, read again on every SIGHUP).
//
// What must always hold: the reader never throws and never crashes; a file
// is either taken with no mistake or refused with at least one and no
// board; every mistake is one line that begins with the file's name and a
// line number; a file taken has good, distinct board names, each with a port.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "remote/lab/LabFile.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varlo::lab;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const LabFileResult r = ParseLabFile(text, "lab.yaml", "/nonexistent-lab-dir");
  Check(r.Ok() == r.Errors.empty(), "Ok() says whether there are mistakes");
  for (const std::string& e : r.Errors) {
    Check(e.rfind("lab.yaml:", 0) == 0, "a mistake begins with the file's name");
    Check(e.size() > 9 && e[9] >= '1' && e[9] <= '9', "a mistake has its line, from 1");
    Check(e.find('\n') == std::string::npos, "a mistake is one line");
  }
  if (!r.Ok()) {
    Check(r.Lab.Boards.empty(), "a refused file serves no board");
    return 0;
  }
  std::set<std::string> names;
  for (const BoardEntry& b : r.Lab.Boards) {
    Check(GoodBoardName(b.Name), "a board taken has a good name");
    Check(names.insert(b.Name).second, "names taken are distinct");
    Check(!b.Port.empty(), "a board taken has a port");
  }
  return 0;
}
