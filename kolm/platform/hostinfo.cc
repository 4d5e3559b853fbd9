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
    return result->pw_name;
  }
  return "uid" + std::to_string(uid);
}

namespace {
std::atomic<bool> gOnHostForTest{false};
}  // namespace

bool HostType_OSIsTSK() { return gOnHostForTest.load(std::memory_order_relaxed); }

void HostType_SetOSIsTSKForTest(bool onHost) { gOnHostForTest.store(onHost); }
