// The crash tests' harness. A store reopened from its files by a fresh manager
// (ReopenFixture::OpenExisting), so that what a killed process or a power cut
// left is read from disk and not from this process's caches; and a test child
// process: its arguments carried in one environment entry, and a timer that
// kills it with SIGKILL. The parent runs the child with RunTestChild
// (tests/storage/store_layout.h), which gives -1 for a killed child.
//
//   class MyCrashTest : public ReopenFixture<FSTest> {
//     void SetUp() override {
//       if (crashchild::IsChild(kEnv)) { LLogTest::SetUp(); return; }  // the parent's store
//       ...
//     }
//   };
//   TEST_F(MyCrashTest, DISABLED_Child) {
//     crashchild::Fields in(kEnv);
//     std::string dir; ZARNUUID uuid; uint64_t delayUs = 0;
//     in >> dir >> uuid >> delayUs;
//     ASSERT_EQ(OpenExisting(dir, uuid), TSK_OK);
//     std::thread killer = crashchild::KillAfter(delayUs);
//     ...  // the load, until the process is killed
//     killer.join();
//   }
//   parent: RunTestChild("MyCrashTest.DISABLED_Child",
//                        crashchild::Env(kEnv, storeDir, uuid, delayUs), logPath)
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kolm/manager/manager.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/server.h"
#include "kolm/storage/file_backend.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"

namespace crashchild {

namespace detail {
inline void Put(std::ostream& os, const ZARNUUID& v) { os << KOLMUUIDToString(v); }
template <typename T>
void Put(std::ostream& os, const T& v) {
  os << v;
}
}  // namespace detail

// "name=f1 f2 ...": the environment entry of a child; fields hold no spaces.
template <typename... T>
std::string Env(const char* name, const T&... fields) {
  std::ostringstream os;
  os << name << '=';
  const char* sep = "";
  ((os << sep, detail::Put(os, fields), sep = " "), ...);
  return os.str();
}

// Whether this process is a child run with the entry `name`.
inline bool IsChild(const char* name) { return getenv(name) != nullptr; }

// The fields of the entry `name`, read in the order Env wrote them (a UUID as its text).
class Fields {
 public:
  explicit Fields(const char* name) {
    const char* env = getenv(name);
    EXPECT_NE(env, nullptr) << name << " is not set";
    in_.str(env != nullptr ? env : "");
  }
  Fields& operator>>(ZARNUUID& v) {
    std::string text;
    in_ >> text;
    EXPECT_EQ(KOLMUUIDFromString(text, &v), TSK_OK) << "a UUID: " << text;
    return *this;
  }
  template <typename T>
  Fields& operator>>(T& v) {
    in_ >> v;
    return *this;
  }

 private:
  std::istringstream in_;
};

// A thread that kills the process with SIGKILL after `delayUs`; joining it never returns.
inline std::thread KillAfter(uint64_t delayUs) {
  return std::thread([delayUs] {
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    kill(getpid(), SIGKILL);
  });
}

}  // namespace crashchild

// What OpenExisting changes of the store's start.
struct ReopenOptions {
  // Replaces the file back end; the server owns it.
  KOLMObjStoreBackend::FileBE* be = nullptr;
  uint64_t unmapLimit = KOLMParam().maxNumExtentsToUnmap;
  KOLMCrashPoint crashPoint = KOLMCrashPoint_None;
  // Blocks of the data cache of a manager OpenExisting starts; none: the default.
  std::optional<uint64_t> dataCacheBlocks;
  // The logical log writes back beside its group commits.
  bool backgroundWriteBack = false;
};

// Base: the logical-log fixture (LLogTest) or one derived from it.
template <typename Base>
class ReopenFixture : public Base {
 protected:
  // A fresh manager (when none runs) and a server started on the store of `uuid` in
  // `dir`, with synchronous writes: the physical log replays, then the logical log.
  TSK_ReturnStatus OpenExisting(const std::string& dir, const ZARNUUID& uuid,
                                const ReopenOptions& options = {}) {
    if (this->manager_ == nullptr) {
      this->manager_ = std::make_unique<KOLMManager>();
      this->manager_->params.blockCacheNumBlks = 32768;
      this->manager_->params.useMoreCpus = true;
      if (options.dataCacheBlocks.has_value()) {
        this->manager_->params.dataCacheNumBlks = *options.dataCacheBlocks;
      }
      this->manager_->platform = &this->platform_;
      KOLMSetManager(this->manager_.get());
      TSK_ReturnStatus status = TSK_OK;
      this->OnFiber([&] { status = this->manager_->cache->Init(this->manager_.get()); });
      if (status == TSK_OK) {
        this->OnFiber([&] { status = this->manager_->InitTupleCacheAdmission(); });
      }
      if (status != TSK_OK) {
        return status;
      }
    }
    this->param_ = Base::SmallParam();
    this->param_.backgroundWriteBack = options.backgroundWriteBack;
    this->param_.dir = dir;
    this->param_.syncWrites = true;
    this->param_.maxNumExtentsToUnmap = options.unmapLimit;
    this->param_.crashPoint = options.crashPoint;
    std::unique_ptr<KOLMServer> server;
    if (options.be == nullptr) {
      KOLMServer* made = nullptr;
      const TSK_ReturnStatus status =
          KOLMServer::Allocate(this->manager_.get(), uuid, this->param_, &made);
      if (status != TSK_OK) {
        return status;
      }
      server.reset(made);
    } else {
      // The test's back end, installed before Init, which keeps it.
      server = std::make_unique<KOLMServer>(this->manager_.get(), this->param_, uuid);
      TSK_ReturnStatus status = options.be->BackendInit(dir, false);
      if (status != TSK_OK) {
        return status;
      }
      options.be->Attach(false, &this->platform_, server.get());
      server->SetBackend(options.be);
      if ((status = server->Init()) != TSK_OK) {
        return status;
      }
    }
    this->server_ = server.get();
    this->servers_.push_back(std::move(server));
    this->uuid_ = uuid;
    TSK_ReturnStatus status = TSK_OK;
    this->OnFiber([&] { status = this->server_->Start(); });
    started_ = status == TSK_OK;
    return status;
  }

  // Stops a server OpenExisting started (the logical log flushes unless `softCrash`) and
  // ends the manager, so that the next open reads the files again.
  TSK_ReturnStatus CloseExisting(bool softCrash = false) {
    TSK_ReturnStatus status = TSK_OK;
    if (this->server_ != nullptr && started_) {
      this->OnFiber([&] {
        if (softCrash) {
          this->server_->SoftCrashStop();
        } else {
          this->server_->Stop();
        }
        status = this->server_->StopStatus();
      });
      started_ = false;
    }
    this->Shutdown();
    return status;
  }

  // A server OpenExisting started and not yet stopped.
  bool started_ = false;
};
