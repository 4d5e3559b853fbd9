// Fixtures of the 9P client module's tests: the captured log and a loaded
// module.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm9p/kernel_services.h"
#include "kolm9p/module.h"

// Every log line written while it lives.
class KOLM9PLogCapture {
 public:
  KOLM9PLogCapture() {
    Clear();
    Log_InitWithCustomInt(&Output);
  }
  ~KOLM9PLogCapture() { Log_Exit(); }

  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(Mutex());
    return Store();
  }
  static void Clear() {
    std::lock_guard<std::mutex> g(Mutex());
    Store().clear();
  }
  // Lines that start with `head`, in order.
  static std::vector<std::string> Starting(const std::string& head) {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.rfind(head, 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }
  static bool Contains(const std::string& text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  static void Output(int, const char* message) {
    std::lock_guard<std::mutex> g(Mutex());
    Store().emplace_back(message);
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Store() {
    static std::vector<std::string> lines;
    return lines;
  }
};

// The module loaded for the test and unloaded after it; the kernel is left
// without heaps or armed failures.
class KOLM9PModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tsk_TestClearFailures();
    ASSERT_EQ(init_module(), 0);
  }
  void TearDown() override {
    cleanup_module();
    tsk_TestClearFailures();
    EXPECT_EQ(tsk_TestLiveBytes(), 0u);
    EXPECT_EQ(tsk_TestHeapCount(), 0);
  }

  KOLM9PLogCapture log_;
};
