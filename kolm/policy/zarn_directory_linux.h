// The plain-Linux directory reader: a cluster of one host (this one) with one
// healthy disk, the file system of the object library's directory. Its figures
// come from statvfs at every query, so they follow the file system:
//
//   kind  entry                     uuid      owner
//   3     node                      node      node
//   4     disk                      disk      node   (its own cache: ssdUuid = disk)
//   7     disk health (healthy)     disk      node
//   15    disk usage                disk      node
//   16    disk status               disk      node
//   24    node decommission state   node      node   (decomState 0)
//   63    cluster capacity          cluster   none
//   70    disk capacity tier        disk      node
//   72    disk capacity tier status disk      node
//
// Capacity is f_blocks * f_frsize; used is everything but what an unprivileged
// writer may still take ((f_blocks - f_bavail) * f_frsize), so capacity less
// used is what df shows as available.
//
// Queries: 0x05 and 0x09 match the entry uuid, 0x0a the owner (the condition
// owner of the capacity walk stands for every host), 0x07 and 0x0b every entry
// of the kind. A query of another cluster finds nothing. Thread-safe (no
// state changes after construction).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolm/policy/zarn_directory.h"
#include "kolm/runtime/settings.h"

// Settings the reader takes.
inline constexpr const char* kZarnFormatVersionSetting = "zarnFormatVersion";
inline constexpr uint32_t kZarnDefaultFormatVersion = 13;

class ZarnLinuxDirectoryReader : public ZarnDirectoryReader {
 public:
  struct Options {
    uint32_t formatVersion = kZarnDefaultFormatVersion;
    // Zero: made up at construction (random, fixed for the reader's life).
    ZARNUUID cluster;
    ZARNUUID node;
    ZARNUUID disk;
    // Empty: the object library's directory at each query.
    std::string directory;
  };

  explicit ZarnLinuxDirectoryReader(Options options);

  // Options from the settings (zarnFormatVersion: a whole number from 1 to
  // 2^32 - 1, default 13). TSK_BAD_PARAM, with a warning, for a bad value.
  static TSK_ReturnStatus OptionsFromSettings(const KOLMSettings& settings, Options* options);

  TSK_ReturnStatus FindEntryForCluster(ZARNUUID* cluster, const ZarnDirQuery& query, bool first,
                                       ZarnDirEntry* header) override;
  TSK_ReturnStatus FindFullEntryByHeaderForCluster(const ZARNUUID& cluster,
                                                   const ZarnDirEntry& header,
                                                   ZarnDirEntry** entry) override;
  TSK_ReturnStatus GetZarnFormatVersion(const ZARNUUID& cluster, uint32_t* version) override;

  const Options& options() const { return options_; }

 private:
  // The entries of this moment, each a full entry.
  struct Entries {
    std::vector<ZarnDirEntry*> all;
    ~Entries();
  };
  TSK_ReturnStatus Build(Entries* entries) const;
  bool OtherCluster(const ZARNUUID& cluster) const;

  Options options_;
};

// Builds the reader from the process settings and installs it; a bad setting
// fails (logged) and installs nothing. Uninstall removes it (calls still
// running keep theirs until they return).
TSK_ReturnStatus ZarnLinuxDirectory_InstallDefault();
void ZarnLinuxDirectory_UninstallDefault();
