/*
 * Answers questions about the host from the scheduler, sysconf and the passwd database, with a
 * fallback where a source has no answer. The host type is a process-wide flag, false until a test
 * sets it.
 */
#include "kolm/platform/hostinfo.h"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <vector>

unsigned Hostinfo_NumCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
  // Reached when the affinity call fails, as it does when the kernel's CPU mask is larger than
  // cpu_set_t.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::string Hostinfo_GetUser() {
  uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
    // The name points into buf, so it is copied into the returned string before buf goes away.
    return result->pw_name;
  }
  return "uid" + std::to_string(uid);
}

bool Hostinfo_GetUserId(const std::string& name, uint32_t* uid) {
  if (name.empty()) {
    return false;
  }
  // Ten digits at most keep stoull from overflowing; a longer run of digits is looked up as a
  // name. A number is accepted without checking that such a user exists.
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() <= 10) {
    const unsigned long long n = std::stoull(name);
    // -1 is no user: it stands for "look the name up" on the wire.
    if (n < 0xFFFFFFFFull) {
      *uid = static_cast<uint32_t>(n);
      return true;
    }
    return false;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return false;
  }
  *uid = static_cast<uint32_t>(result->pw_uid);
  return true;
}

namespace {
std::atomic<bool> gOnHostForTest{false};
}  // namespace

bool HostType_OSIsTSK() { return gOnHostForTest.load(std::memory_order_relaxed); }

void HostType_SetOSIsTSKForTest(bool onHost) { gOnHostForTest.store(onHost); }
