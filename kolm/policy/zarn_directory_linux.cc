/*
 * Presents one plain Linux file system as a cluster of one host with one disk. Each lookup calls
 * Build, which takes a fresh statvfs reading and makes all nine entries from it, then searches
 * them and frees them on return. No position is kept between calls: a walk continues from the
 * header the caller hands back, which works because the UUIDs are fixed at construction and the
 * entries come in the same order each time. Figures may therefore differ between two calls of one
 * walk.
 */
#include "kolm/policy/zarn_directory_linux.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "kolm/hostlib/object_lib.h"
#include "kolm/platform/log.h"

namespace {

// All three are needed: the disk, its health, usage and status entries share uuid and owner and
// differ only in kind. The revision is not compared.
bool SameEntry(const ZarnDirEntry& a, const ZarnDirEntry& b) {
  return a.Kind() == b.Kind() && a.uuid == b.uuid && a.owner == b.owner;
}

bool Matches(const ZarnDirEntry& e, const ZarnDirQuery& q) {
  if (e.Kind() != (q.type & 0x7f)) return false;
  switch (q.matchFlags) {
    case kZarnDirMatchEntry:
    case kZarnDirMatchByUuid:
      return e.uuid == q.uuid;
    case kZarnDirMatchByOwner:
      // The condition owner acts as a wildcard and matches entries of any owner, within the kind
      // asked for.
      return e.owner == q.owner || q.owner == ZarnDir_ConditionOwner();
    case kZarnDirMatchFirst:
    case kZarnDirMatchAll:
      return true;
    default:
      // Unknown match flags select nothing, so such a query ends in TSK_NOT_FOUND.
      return false;
  }
}

// payloadLen stays 0 here; ZarnDir_MakeEntry sets it once the record is marshalled.
ZarnDirEntry Header(uint8_t kind, const ZARNUUID& uuid, const ZARNUUID& owner) {
  ZarnDirEntry h;
  h.uuid = uuid;
  h.owner = owner;
  h.revision = 1;
  h.type = kind;
  h.flags = ZarnDirEntry::kHealthy;
  return h;
}

}  // namespace

ZarnLinuxDirectoryReader::ZarnLinuxDirectoryReader(Options options) : options_(std::move(options)) {
  for (ZARNUUID* u : {&options_.cluster, &options_.node, &options_.disk}) {
    // Only UUIDs left zero are generated. Such a UUID holds for this reader's lifetime, so callers
    // should not expect it to survive a reinstall.
    if (u->IsNone()) KOLMUUIDGen(u);
  }
}

TSK_ReturnStatus ZarnLinuxDirectoryReader::OptionsFromSettings(const KOLMSettings& settings,
                                                               Options* options) {
  Options o;
  std::string text;
  if (settings.GetString(kZarnFormatVersionSetting, &text)) {
    uint32_t v = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, v);
    // The whole text must be a nonzero decimal number that fits 32 bits: "12" gives 12, while
    // "12x" stops before the end and "4294967296" is out of range. *options is written only on
    // success, and without the setting the default version stays.
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v == 0) {
      Warning("ZARN: %s '%s' is not a format version.\n", kZarnFormatVersionSetting, text.c_str());
      return TSK_BAD_PARAM;
    }
    o.formatVersion = v;
  }
  *options = std::move(o);
  return TSK_OK;
}

// Frees the entries on every way out of a lookup, including when Build fails halfway.
ZarnLinuxDirectoryReader::Entries::~Entries() {
  for (ZarnDirEntry* e : all) ZarnDir_FreeEntry(e);
}

// A zero UUID and the reader's own both mean this cluster.
bool ZarnLinuxDirectoryReader::OtherCluster(const ZARNUUID& cluster) const {
  return !cluster.IsNone() && cluster != options_.cluster;
}

TSK_ReturnStatus ZarnLinuxDirectoryReader::Build(Entries* entries) const {
  const std::string dir =
      options_.directory.empty() ? Pondo_StandInDirectory() : options_.directory;
  if (dir.empty()) return TSK_NOT_CONNECTED;
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return KOLMWrapErrno(errno);
  // statvfs counts blocks in units of f_frsize; f_bsize is the fallback when that is 0.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for root, so those count as used. With 1000 blocks of 4096
  // bytes and 300 available, total is 4096000 and used 2867200.
  const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bavail) * unit;
  const ZARNUUID& node = options_.node;
  const ZARNUUID& disk = options_.disk;

  auto add = [&](const ZarnDirEntry& header, const ExprMshFieldDesc* fields, const char* name,
                 const void* record) {
    ZarnDirEntry* e = nullptr;
    TSK_ReturnStatus status = ZarnDir_MakeEntry(header, fields, name, record, &e);
    // From here the Entries object owns e and frees it.
    if (status == TSK_OK) entries->all.push_back(e);
    return status;
  };
  TSK_ReturnStatus status = TSK_OK;

  LodexNodeEntry nodeRecord = {};
  nodeRecord.majorVersionNum = 1;
  nodeRecord.requiredZarnMajorVersion = 1;
  if ((status = add(Header(kZarnDirKindNode, node, node), lodexNodeEntryFields, "LodexNodeEntry",
                    &nodeRecord)) != TSK_OK) {
    return status;
  }

  // The record wants char* but dir is const, hence the copy. It only has to last until add has
  // marshalled the record.
  std::string path = dir;
  LodexDiskEntry diskRecord = {};
  diskRecord.capacity = total;
  // The disk names itself as its cache, so a health lookup by ssdUuid finds the disk's own health
  // entry. isSsd stays false.
  diskRecord.ssdUuid = disk;
  diskRecord.volumeName = path.data();
  diskRecord.devName = path.data();
  diskRecord.formatVersion = options_.formatVersion;
  diskRecord.logicalCapacity = total;
  diskRecord.physDiskCapacity = total;
  if ((status = add(Header(kZarnDirKindDisk, disk, node), lodexDiskEntryFields, "LodexDiskEntry",
                    &diskRecord)) != TSK_OK) {
    return status;
  }

  LodexHealthStatusEntry health = {};
  if ((status = add(Header(kZarnDirKindHealth, disk, node), lodexHealthStatusEntryFields,
                    "LodexHealthStatusEntry", &health)) != TSK_OK) {
    return status;
  }

  // Only physical use is known; the overhead and transient fields stay 0.
  LodexDiskUsage usage = {};
  usage.physCapacityUsed = used;
  if ((status = add(Header(kZarnDirKindDiskUsage, disk, node), lodexDiskUsageFields,
                    "LodexDiskUsage", &usage)) != TSK_OK) {
    return status;
  }

  LodexDiskStatus diskStatus = {};
  diskStatus.capacityUsed = used;
  diskStatus.logicalCapacityUsed = used;
  diskStatus.physDiskCapacityUsed = used;
  diskStatus.dgLogicalCapacityUsed = used;
  if ((status = add(Header(kZarnDirKindDiskStatus, disk, node), lodexDiskStatusFields,
                    "LodexDiskStatus", &diskStatus)) != TSK_OK) {
    return status;
  }

  LodexDecomStateEntry decom = {};
  if ((status = add(Header(kZarnDirKindDecomState, node, node), lodexDecomStateEntryFields,
                    "LodexDecomStateEntry", &decom)) != TSK_OK) {
    return status;
  }

  LodexClusterCapacity capacity = {};
  capacity.totalRawCapacity = total;
  capacity.usedRawCapacity = used;
  capacity.totalLogicalCapacity = total;
  capacity.usedLogicalCapacity = used;
  // Keyed by the cluster's UUID with no owner, unlike the other entries, which belong to the node.
  if ((status = add(Header(kZarnDirKindClusterCapacity, options_.cluster, ZARNUUID()),
                    lodexClusterCapacityFields, "LodexClusterCapacity", &capacity)) != TSK_OK) {
    return status;
  }

  LodexDiskCapacityTier tier = {};
  tier.formatVersion = options_.formatVersion;
  tier.capacity = total;
  if ((status = add(Header(kZarnDirKindCapacityTier, disk, node), lodexDiskCapacityTierFields,
                    "LodexDiskCapacityTier", &tier)) != TSK_OK) {
    return status;
  }

  LodexDiskCapacityTierStatus tierStatus = {};
  tierStatus.physCapacityUsed = used;
  return add(Header(kZarnDirKindCapacityTierStatus, disk, node), lodexDiskCapacityTierStatusFields,
             "LodexDiskCapacityTierStatus", &tierStatus);
}

TSK_ReturnStatus ZarnLinuxDirectoryReader::FindEntryForCluster(ZARNUUID* cluster,
                                                               const ZarnDirQuery& query,
                                                               bool first, ZarnDirEntry* header) {
  // cluster must not be null here; LODEX_FindEntryForCluster substitutes a local one.
  if (OtherCluster(*cluster) || OtherCluster(query.cluster)) return TSK_NOT_FOUND;
  Entries entries;
  TSK_ReturnStatus status = Build(&entries);
  if (status != TSK_OK) return status;
  size_t i = 0;
  if (!first) {
    while (i < entries.all.size() && !SameEntry(*entries.all[i], *header)) i++;
    if (i == entries.all.size()) return TSK_NOT_FOUND;
    // Steps past the entry named by the header, or the walk would return it forever. Asking for
    // all disks gives index 1 first; the next call starts at index 2, finds no other disk and ends
    // with TSK_NOT_FOUND.
    i++;
  }
  for (; i < entries.all.size(); i++) {
    if (Matches(*entries.all[i], query)) {
      *header = *entries.all[i];
      header->payloadLen = entries.all[i]->payloadLen;
      *cluster = options_.cluster;
      return TSK_OK;
    }
  }
  return TSK_NOT_FOUND;
}

TSK_ReturnStatus ZarnLinuxDirectoryReader::FindFullEntryByHeaderForCluster(
    const ZARNUUID& cluster, const ZarnDirEntry& header, ZarnDirEntry** entry) {
  *entry = nullptr;
  if (OtherCluster(cluster)) return TSK_NOT_FOUND;
  Entries entries;
  TSK_ReturnStatus status = Build(&entries);
  if (status != TSK_OK) return status;
  for (ZarnDirEntry* e : entries.all) {
    // Hands out a copy, since the built entries are freed when this returns.
    if (SameEntry(*e, header)) return ZarnDir_CopyEntry(*e, entry);
  }
  return TSK_NOT_FOUND;
}

// Answers from the options without calling Build, so it works even when the directory cannot be
// read.
TSK_ReturnStatus ZarnLinuxDirectoryReader::GetZarnFormatVersion(const ZARNUUID& cluster,
                                                                uint32_t* version) {
  if (OtherCluster(cluster)) return TSK_NOT_FOUND;
  *version = options_.formatVersion;
  return TSK_OK;
}

TSK_ReturnStatus ZarnLinuxDirectory_InstallDefault() {
  ZarnLinuxDirectoryReader::Options options;
  TSK_ReturnStatus status =
      ZarnLinuxDirectoryReader::OptionsFromSettings(*KOLMSettings_Get(), &options);
  // A bad setting leaves the reader installed before in place. Settings are read only here, so a
  // change takes effect at the next install.
  if (status != TSK_OK) return status;
  ZarnDirectory_Install(std::make_shared<ZarnLinuxDirectoryReader>(std::move(options)));
  return TSK_OK;
}

// Clears whichever reader is installed, even one put there by a direct ZarnDirectory_Install.
void ZarnLinuxDirectory_UninstallDefault() { ZarnDirectory_Install(nullptr); }
