// The dump of a store's metadata into a directory.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/platform/log.h"
#include "kolm/server/server.h"

namespace {

// A stream onto a FILE*; a null file takes everything and keeps nothing.
class FileStreamBuf : public std::streambuf {
 public:
  explicit FileStreamBuf(FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof() || file_ == nullptr) {
      return traits_type::not_eof(c);
    }
    return fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (file_ == nullptr) {
      return n;
    }
    return static_cast<std::streamsize>(fwrite(s, 1, static_cast<size_t>(n), file_));
  }
  int sync() override { return file_ == nullptr || fflush(file_) == 0 ? 0 : -1; }

 private:
  FILE* file_;
};

}  // namespace

TSK_ReturnStatus KOLMServer::DumpMetaToDir(const char* path, uint64_t arg, FILE* out) {
  std::unordered_map<KOLMChunkStore*, uint64_t> dataStores;
  TSK_ReturnStatus status = FindAllDataChunkStore(&dataStores);
  std::vector<KOLMChunkStore*> metaStores;
  if (status == TSK_OK) {
    status = FindAllMetaChunkStore(&metaStores);
  }
  KOLMChunkStore* root = GetRootChunkStore();
  if (status == TSK_OK && root == nullptr) {
    status = FindChunkStore(uuid_, &root, false);
  }
  if (status != TSK_OK) {
    return status;
  }
  // The data stores by index, so that a dump's order does not depend on
  // the map's.
  std::vector<std::pair<uint64_t, KOLMChunkStore*>> byIndex;
  for (const auto& [store, index] : dataStores) {
    byIndex.emplace_back(index, store);
  }
  std::sort(byIndex.begin(), byIndex.end());
  // The root store, the metadata stores, the data stores; a store met again
  // (one store may play all three parts) is dumped once.
  std::vector<KOLMChunkStore*> stores;
  auto add = [&stores](KOLMChunkStore* store) {
    if (std::find(stores.begin(), stores.end(), store) == stores.end()) {
      stores.push_back(store);
    }
  };
  add(root);
  for (KOLMChunkStore* store : metaStores) {
    add(store);
  }
  for (const auto& entry : byIndex) {
    add(entry.second);
  }

  FileStreamBuf buffer(out);
  std::ostream stream(&buffer);
  int n = 0;
  for (KOLMChunkStore* store : stores) {
    n++;
    Warning("SERVER: %s: %s (%d/%lu)\n", "DumpMetaToDir", KOLMUUIDText(store->GetUUID()).text, n,
            static_cast<unsigned long>(stores.size()));
    status = store->DumpMetaToDir(path, arg, stream);
    stream.flush();
    if (status != TSK_OK) {
      return status;
    }
  }
  return WriteBackendConfigFile(path);
}
