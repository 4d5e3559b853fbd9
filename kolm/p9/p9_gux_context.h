// KOLMGuxContext: the memory context of one virtual machine, bound to a 9P
// connection by TSETVMCONTEXTID; its cross descriptor reaches the machine's
// memory for the zero-copy requests.
//
// Stand-in: only the cross descriptor is held. The mapped shared-memory
// regions, the descriptor's hand-over and the zero-copy copies come with the
// shared-memory command path; until then nothing here opens or closes a
// descriptor, and a context without one (-1) serves no zero-copy request.
#pragma once

#include <cstdint>

struct KOLMGuxContext {
  // The cross descriptor; -1 when none was received.
  int32_t crossFd = -1;

  int32_t GetCrossFd() const { return crossFd; }
};
