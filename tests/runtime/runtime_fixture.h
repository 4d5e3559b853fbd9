// Test helpers: a started fiber runtime per test, running code on manager 0,
// and capturing log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"

// Whether this is the ThreadSanitizer build. Its runtime counts every live
// fiber as a thread and ends the process past 8128 of them, so stress tests
// size their fiber counts by this.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Polls `pred` every millisecond, from a fiber or a plain thread, for up to
// 20 s; false means a hang, not a slow machine.
template <typename P>
bool WaitUntil(P pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) {
      return true;
    }
    KOLMFiber_Usleep(1000);
  }
  return pred();
}

// A fresh directory on the real disk under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kolm-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects every log message while alive.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
    Log_InitWithCustomInt(&Output);
  }
  ~LogCapture() { Log_Exit(); }

  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu());
    return lines();
  }
  static bool Contains(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  static void Output(int, const char* msg) {
    std::lock_guard<std::mutex> g(mu());
    lines().emplace_back(msg);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// Starts 8 I/O managers (manager 0 is the test's thread) for each test.
class FiberRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KOLMFiber_Init(8, false, true, false)); }
  void TearDown() override { KOLMFiber_Exit(); }

  // Runs `fn` in a fiber of manager 0 and returns when it has finished.
  template <typename F>
  static void RunOnMain(F fn) {
    KOLMFiber_CreateOn(
        0,
        [fn = std::move(fn)]() mutable {
          fn();
          KOLMFiber_RequestExit();
        },
        "test-main", true);
    KOLMFiber_RunLoop();
  }
};
