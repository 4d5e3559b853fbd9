// KOLMWriteFence: the process-wide fence of its stores' writes. Raised when
// this host may have lost the ownership of its stores (its directory lease
// went unconfirmed too long): every back end made before the raise refuses
// every write from then on, for good; back ends made while it is raised
// refuse too. Once lowered, back ends made afterwards write again.
//
// Thread-safety: every call from any thread (atomics only).
#pragma once

#include <cstdint>

class KOLMWriteFence {
 public:
  // The epoch a back end takes when it is made.
  static uint64_t Epoch();
  // Whether a back end made in `epoch` must refuse its writes.
  static bool Refuses(uint64_t epoch);
  static void Raise();
  static void Lower();
  static bool IsRaised();
};
