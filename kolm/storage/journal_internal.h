// Helpers the journal's files share; not part of its interface.
#pragma once

#include <cstdint>

#include "kolm/storage/store_context.h"

namespace KOLMJournalNS {

inline uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

inline uint64_t MetaBlockSize(const KOLMStoreContext* server) {
  return 1ull << server->param_.metaBlkShift;
}

}  // namespace KOLMJournalNS
