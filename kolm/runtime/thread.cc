#include "kolm/runtime/thread.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"

KOLMThread::KOLMThread(KOLMUniqueFunction fn) {
  // The helper inherits the mask in force at its creation; the caller's own
  // mask is restored as it was, not merely unblocked.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  int err = pthread_sigmask(SIG_BLOCK, &block, &old);
  if (err != 0) {
    Warning("KOLMUTL: pthread_sigmask with BLOCK, failed: %s\n", strerror(err));
  }
  auto restore = [&] {
    if (err == 0) {
      int e = pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (e != 0) {
        Warning("KOLMUTL: pthread_sigmask with UNBLOCK, failed: %s\n", strerror(e));
      }
    }
  };
  try {
    thread_ = std::thread([fn = std::move(fn)]() mutable {
      KOLMThreadInit();
      fn();
    });
  } catch (...) {
    restore();  // a failed start must not leave the caller deaf to SIGTERM
    throw;
  }
  restore();
}

KOLMThread::~KOLMThread() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void KOLMThread::Join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void KOLMAsyncWrapperRun(KOLMUniqueFunction call) {
  KOLMBaton done;
  KOLMThread helper([&] {
    call();
    done.Post();
  });
  done.Wait();
  // The helper has nothing left but to return; this join is short.
  helper.Join();
}
