// Helpers for tests on real images: a scratch folder, shell commands (mkfs.fat,
// mtools, fsck.fat) and raw sector access.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testimg {

struct CommandResult {
  int Status = -1;
  std::string Output;  // standard output and standard error together
};

inline CommandResult Shell(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
  const int st = pclose(p);
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fresh folder per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/varlo-test-XXXXXX";
    Path = mkdtemp(tmpl);
  }
  ~ScratchDir() { Shell("chmod -R u+w " + Quote(Path) + "; rm -rf " + Quote(Path)); }
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Makes an image file of `kib` KiB holding a fresh FAT volume.
inline void MakeFat(const std::string& path, const std::string& mkfsArgs, unsigned kib) {
  const CommandResult r = Shell("mkfs.fat -C " + mkfsArgs + " " + Quote(path) + " " + std::to_string(kib));
  ASSERT_EQ(r.Status, 0) << r.Output;
}

// mtools on an image; `where` is the image, with an optional @@offset.
inline CommandResult Mtools(const std::string& tool, const std::string& where, const std::string& args) {
  return Shell("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + tool + " -i " + Quote(where) + " " + args);
}

// fsck.fat in check-only mode: clean means exit 0 and nothing but its
// banner and the summary line.
inline ::testing::AssertionResult FsckClean(const std::string& path) {
  const CommandResult r = Shell("fsck.fat -n " + Quote(path));
  int lines = 0;
  for (char c : r.Output) lines += c == '\n';
  if (r.Status == 0 && lines == 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fsck.fat -n " << path << " (status " << r.Status << "):\n" << r.Output;
}

inline std::string Sector(const std::string& path, uint32_t sector) {
  std::string all = ReadFile(path);
  if (all.size() < (sector + 1) * 512ull) return std::string(512, '\0');
  return all.substr(sector * 512ull, 512);
}

inline void PatchBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

}  // namespace testimg
