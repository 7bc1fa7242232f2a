// How much memory this process may count on, so that a request the system
// could only meet by killing the process is refused up front instead.
//
//   memory_limit()
//       the smallest of the limits that can be read, in bytes:
//         - the machine's physical memory (sysconf: physical pages times the
//           page size; GlobalMemoryStatusEx on Windows);
//         - on Linux, the memory limit of the process's control group and of
//           every group above it (cgroup v2 memory.max, v1
//           memory.limit_in_bytes), found through /proc/self/cgroup and the
//           cgroup mounts of /proc/self/mountinfo;
//         - the address-space limit (RLIMIT_AS) where the system has one.
//       UINT64_MAX when none can be read. Read afresh at every call (a few
//       small files), so a limit changed while the process runs is seen.
//   fits_in_half_memory(bytes)
//       bytes <= memory_limit() / 2: what one result may take.
// Pure C++, header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace corvel::kernels {

namespace memory_detail {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

// The first line of a file as a byte count; kUnknown for "max", a missing
// file or anything else.
inline uint64_t read_limit_file(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) {
    return kUnknown;
  }
  try {
    return static_cast<uint64_t>(std::stoull(word));
  } catch (...) {
    return kUnknown;
  }
}

// The smallest `file` limit of the group at `mount` + `path` and of every
// group above it, up to the mount point.
inline uint64_t group_limit(const std::string& mount, std::string path, const char* file) {
  uint64_t best = kUnknown;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    best = std::min(best, read_limit_file(mount + path + "/" + file));
    if (path.empty()) return best;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
}

#if defined(__linux__)
struct CgroupMount {
  std::string root;   // the group the mount shows at its mount point
  std::string point;  // where it is mounted
  bool v2 = false;
};

inline std::vector<CgroupMount> cgroup_mounts() {
  std::vector<CgroupMount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, dev, root, point, type, source, super;
    if (!(head >> id >> parent >> dev >> root >> point) || !(tail >> type >> source)) continue;
    tail >> super;
    if (type == "cgroup2") {
      out.push_back({root, point, true});
    } else if (type == "cgroup" && ("," + super + ",").find(",memory,") != std::string::npos) {
      out.push_back({root, point, false});
    }
  }
  return out;
}

inline uint64_t cgroup_limit() {
  std::string v2_path;
  std::string v1_path;
  bool has_v2 = false;
  bool has_v1 = false;
  {
    // hierarchy:controllers:path; v2 has an empty controller list
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      const size_t a = line.find(':');
      const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (controllers.empty()) {
        v2_path = line.substr(b + 1);
        has_v2 = true;
      } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
        v1_path = line.substr(b + 1);
        has_v1 = true;
      }
    }
  }
  uint64_t best = kUnknown;
  for (const CgroupMount& mount : cgroup_mounts()) {
    if (mount.v2 ? !has_v2 : !has_v1) continue;
    const std::string& path = mount.v2 ? v2_path : v1_path;
    // The part of the group's path below the mount's root; the mount point
    // itself when the group lies elsewhere (a namespace shows its own root).
    std::string below;
    const std::string root = mount.root == "/" ? std::string() : mount.root;
    if (path.compare(0, root.size(), root) == 0) below = path.substr(root.size());
    best = std::min(
        best, group_limit(mount.point, below, mount.v2 ? "memory.max" : "memory.limit_in_bytes"));
  }
  return best;
}
#endif

inline uint64_t physical_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status)) return static_cast<uint64_t>(status.ullTotalPhys);
  return kUnknown;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kUnknown;
  const uint64_t p = static_cast<uint64_t>(pages);
  const uint64_t s = static_cast<uint64_t>(page);
  return p > kUnknown / s ? kUnknown : p * s;
#else
  return kUnknown;
#endif
}

inline uint64_t address_space_limit() {
#if defined(RLIMIT_AS)
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
  return static_cast<uint64_t>(limit.rlim_cur);
#else
  return kUnknown;
#endif
}

}  // namespace memory_detail

inline uint64_t memory_limit() {
  uint64_t best = memory_detail::physical_memory();
#if defined(__linux__)
  best = std::min(best, memory_detail::cgroup_limit());
#endif
  return std::min(best, memory_detail::address_space_limit());
}

inline bool fits_in_half_memory(uint64_t bytes) { return bytes <= memory_limit() / 2; }

}  // namespace corvel::kernels
