// KOLMWaitNode and KOLMWaitList: FIFO of waiters living on their callers'
// stacks, for the inner state of the fiber-aware locks. Guarded by the
// owning lock's spin lock (or, for KOLMCond, by the callers' mutex).
#pragma once

#include <boost/intrusive/list.hpp>

#include "kolm/runtime/baton.h"

struct KOLMWaitNode
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
  KOLMBaton baton;
  bool signalled = false;
};

typedef boost::intrusive::list<KOLMWaitNode, boost::intrusive::constant_time_size<true>>
    KOLMWaitList;

// Removes and returns the first waiter, or null.
inline KOLMWaitNode* KOLMWaitListPop(KOLMWaitList& list) {
  if (list.empty()) {
    return nullptr;
  }
  KOLMWaitNode* n = &list.front();
  list.pop_front();
  return n;
}
