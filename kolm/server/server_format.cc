// The format fields a server takes from its root store: the chunk header's
// version, feature words, block shifts, data-store shift, store type and
// layering bits, and the management volume's UUID.
#include <cinttypes>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/format.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"

namespace {

// The formatter's rules for the fields it copies from its parameters: block
// sizes of at least 4096 bytes, the data block no larger than the metadata
// block, the metadata block at most KOLMMaxBlkizeShift; a data-store shift
// that leaves bits for both the store index and the block, with byte offsets
// inside a store that fit 64 bits; a root store's type.
constexpr uint64_t kMinBlkShift = 12;

struct FieldCheck {
  const char* field;
  bool ok;
  unsigned value;
};

}  // namespace

TSK_ReturnStatus KOLMServer::SetParamFromChunkHeader(const KOLMChunkHeaderBlock& header) {
  const unsigned version = header.header.version;
  if (version != KOLMHeaderVersion) {
    Warning("SERVER: %s: incompatible on-disk format: %u vs expected %u\n", name_, version,
            static_cast<unsigned>(KOLMHeaderVersion));
    return TSK_INCOMPATIBLE_VERSION;
  }
  // Values the formatter never writes refuse the store before anything is
  // taken from it: a shift of 64 or more is no shift at all.
  const uint64_t meta = header.metaBlkSizeShift;
  const uint64_t data = header.dataBlkSizeShift;
  const uint64_t dcs = header.maxDCSSizeShift;
  const FieldCheck checks[] = {
      {"metaBlkShift", meta >= kMinBlkShift && meta <= KOLMMaxBlkizeShift,
       static_cast<unsigned>(meta)},
      {"dataBlkShift", data >= kMinBlkShift && data <= meta, static_cast<unsigned>(data)},
      {"maxDCSShift", dcs >= 1 && dcs + data <= 64, static_cast<unsigned>(dcs)},
      {"csType", header.csType == KOLM_CS_TYPE_ROOT_MCS || header.csType == KOLM_CS_TYPE_ONE_GCS,
       header.csType},
  };
  for (const FieldCheck& check : checks) {
    if (!check.ok) {
      Warning("SERVER: %s: incompatible on-disk %s: %u\n", name_, check.field, check.value);
      return TSK_INCOMPATIBLE_VERSION;
    }
  }
  if (header.featureROCompat != 0) {
    Warning("SERVER: %s: incompatible on-disk read only features: %u vs expected %u\n", name_,
            header.featureROCompat, 0u);
    return TSK_INCOMPATIBLE_FEATURES;
  }
  if (header.featureCompat == 0) {
    Warning("SERVER: %s: featureCompat: 0x%x needs upgrade\n", name_, 0u);
  } else if ((header.featureCompat & KOLMFeatureRefTreeLite) == 0) {
    Warning("SERVER: %s: incompatible on-disk feature: %u vs expected %u\n", name_,
            header.featureCompat, 0u);
    return TSK_INCOMPATIBLE_FEATURES;
  }

  param_.metaBlkShift = meta;
  param_.dataBlkShift = data;
  param_.maxDCSShift = header.maxDCSSizeShift;
  param_.oneGcs = header.csType == KOLM_CS_TYPE_ONE_GCS;
  param_.hasLowerFileSys = header.isUpperInLayeredBE;
  param_.isLowerFileSys = header.isLowerInLayeredBE;
  // Its sessions run inside the upper server's, on the same fibers: its
  // physical transactions take the fiber's second slot.
  param_.isLowerInLayeredBE = header.isLowerInLayeredBE;
  SetCachedFeatureBits(header.featureCompat);
  Log("SERVER: %s: metaBlkShift: %" PRIu64 " dataBlkShift: %" PRIu64
      " maxDCSShift: %u compat feature: 0x%x read-only-feature: 0x%x\n",
      name_, param_.metaBlkShift, param_.dataBlkShift, static_cast<unsigned>(param_.maxDCSShift),
      header.featureCompat, header.featureROCompat);
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::GetParamFromChunkStore(KOLMChunkStore* store) {
  KOLMChunkHeaderBlock header;
  TSK_ReturnStatus status = store->GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    return status;
  }
  if ((status = SetParamFromChunkHeader(header)) != TSK_OK) {
    // Nothing more goes to a refused store, not even the journal's
    // truncation when the log closes.
    if (GetPhysicalLog()->isOpen()) {
      GetPhysicalLog()->ParalyzePlog(status);
    }
    return status;
  }
  return LoadMgmtVolUUID();
}

TSK_ReturnStatus KOLMServer::LoadMgmtVolUUID() {
  ZARNUUID mgmt;
  const TSK_ReturnStatus status = KOLMFormat::ReadMgmtVolUUID(this, &mgmt);
  if (status != TSK_OK) {
    return status;
  }
  SetMgmtVolUUID(mgmt);
  Log("SERVER: %s: mgmtVolUUID: %s.\n", name_, KOLMUUIDText(mgmt).text);
  return TSK_OK;
}
