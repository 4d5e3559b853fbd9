// Damaged store images through the consistency check. A small populated
// store (files of several size classes, a directory, an extended attribute,
// a snapshot) is made once and its files kept as the pristine image. Each
// input is a list of patches to the image's metadata blocks; every run starts
// from the pristine files, applies the patches, reopens the server and runs
// check, repair, check over every volume. Any status is fine; a crash, a hang
// or an out-of-bounds read is not.
//
// Input: one flags byte (bit 0: recompute the checksum of each patched block
// that carries one), then records of
//   u16 LE  block selector: high byte a block type, low byte the n-th block of
//           that type in file order (wrapping); a type with no block selects
//           the n-th metadata block of any type
//   u16 LE  offset inside the block (wrapping at the block size)
//   u8      byte count, then that many bytes (cut short by the input's end)
// KOLM_FSCK_FUZZ_VERBOSE=1 prints the blocks found and each run's output.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_store.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/fsck.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

// Blocks are found at this alignment; each has the size its header names.
constexpr uint32_t kAlign = 4096;
constexpr uint32_t kMaxBlockSize = 1u << 16;

struct Block {
  std::string file;  // name inside the store directory
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t type = 0;
};

struct State {
  std::unique_ptr<KOLMManager> manager;
  KOLMParam param;
  ZARNUUID uuid;
  std::string pristine;  // the image after the set-up
  std::string work;      // the directory the server runs on
  std::vector<std::string> files;
  std::vector<Block> blocks;
  std::map<uint8_t, std::vector<size_t>> byType;
  bool verbose = false;
};

State* g = nullptr;

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "fsck-fuzz")->Join();
}

void Fail(const char* what) {
  fprintf(stderr, "fsck_image_fuzz: set-up failed: %s\n", what);
  abort();
}

void QuietLog(int, const char*) {}

std::string gTop;

void RemoveScratch() { KOLMFuzzRemoveTree(gTop); }

std::unique_ptr<KOLMServer> NewServer(const ZARNUUID& uuid) {
  auto server = std::make_unique<KOLMServer>(g->manager.get(), g->param, uuid);
  KOLMPlatform platform;
  KOLMObjStoreBackend::Backend* be = nullptr;
  if (KOLMObjStoreInit(server.get(), &platform, false, nullptr, &be) != TSK_OK) {
    Fail("back end");
  }
  server->SetBackend(be);
  return server;
}

// Stops the server and drops its stores and chunks. A start that failed half
// way leaves logs open: the stop closes what is open.
void DropServer(std::unique_ptr<KOLMServer>* server) {
  OnFiber([&] {
    (*server)->Stop();
    (*server)->RemoveAllChunkStores();
    (*server)->RemoveAllChunks();
  });
  server->reset();
}

// Copies `from` over `to` keeping holes: the target is cut to nothing first,
// so that whatever a run wrote is gone.
void CopySparse(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    Fail("copy open");
  }
  struct stat st = {};
  fstat(in, &st);
  if (ftruncate(out, st.st_size) != 0) {
    Fail("copy truncate");
  }
  std::vector<char> buf(1 << 20);
  off_t pos = 0;
  while (pos < st.st_size) {
    const off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      break;
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) {
      hole = st.st_size;
    }
    for (off_t at = data; at < hole;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - at, buf.size()));
      const ssize_t r = pread(in, buf.data(), n, at);
      if (r <= 0 || pwrite(out, buf.data(), r, at) != r) {
        Fail("copy data");
      }
      at += r;
    }
    pos = hole;
  }
  close(in);
  close(out);
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    Fail("list");
  }
  while (dirent* e = readdir(d)) {
    if (e->d_type == DT_REG) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every block of the pristine image that carries a valid metadata header and
// sits where its header says (not a copy in a log).
void FindBlocks() {
  std::vector<uint8_t> b(kMaxBlockSize);
  for (const std::string& name : g->files) {
    const std::string path = g->pristine + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st = {};
    fstat(fd, &st);
    off_t pos = 0;
    while (pos < st.st_size) {
      const off_t data = lseek(fd, pos, SEEK_DATA);
      if (data < 0) {
        break;
      }
      off_t hole = lseek(fd, data, SEEK_HOLE);
      if (hole < 0) {
        hole = st.st_size;
      }
      for (off_t at = data / kAlign * kAlign; at + static_cast<off_t>(kAlign) <= hole;
           at += kAlign) {
        KOLMHeader h;
        if (pread(fd, b.data(), KOLMHeader::kSize, at) != KOLMHeader::kSize ||
            KOLMHeaderDecode(b.data(), KOLMHeader::kSize, &h) != TSK_OK ||
            h.version != KOLMHeaderVersion || h.blkType == KOLM_BLK_TYPE_UNUSED ||
            h.blkSizeShift < 12 || h.blkSizeShift > 16 ||
            (h.rawBlkNum << h.blkSizeShift) != static_cast<uint64_t>(at)) {
          continue;
        }
        const uint32_t size = uint32_t{1} << h.blkSizeShift;
        if (at + static_cast<off_t>(size) > hole ||
            pread(fd, b.data(), size, at) != static_cast<ssize_t>(size) ||
            KOLMHeaderChecksumVerify(b.data(), size) != TSK_OK) {
          continue;
        }
        g->byType[h.blkType].push_back(g->blocks.size());
        g->blocks.push_back({name, static_cast<uint64_t>(at), size, h.blkType});
      }
      pos = hole;
    }
    close(fd);
  }
  if (g->blocks.empty()) {
    Fail("no metadata blocks");
  }
  if (g->verbose) {
    for (const auto& [type, list] : g->byType) {
      const char* typeName = KOLMBlkTypeName(type);
      fprintf(stderr, "type %u (%s): %zu blocks, first at %llu\n", type, typeName ? typeName : "?",
              list.size(), static_cast<unsigned long long>(g->blocks[list[0]].offset));
    }
  }
}

// The store: formatted, a volume with files of 0, 100, 4096, 20000 and 300000
// bytes, a directory holding one, an extended attribute, then a snapshot and a
// file written after it; stopped cleanly and kept as the pristine image.
void MakeStore() {
  char tmpl[] = "/tmp/kolm-fsck-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    Fail("mkdtemp");
  }
  const std::string top = tmpl;
  gTop = top;
  atexit(RemoveScratch);
  g->pristine = top + "/pristine";
  g->work = top + "/work";
  mkdir(g->pristine.c_str(), 0755);
  mkdir(g->work.c_str(), 0755);

  TSK_ReturnStatus status =
      KOLMFuzzStartManager(&g->manager, nullptr, [](auto fn) { OnFiber(std::move(fn)); });
  if (status != TSK_OK) {
    Fail("manager");
  }

  KOLMFuzzStoreParam(g->work, &g->param);
  std::unique_ptr<KOLMServer> server = NewServer(ZARNUUID{});
  OnFiber([&] {
    FILE* out = tmpfile();
    status = KOLMFormat::CreateInstance(server.get(), out);
    fclose(out);
  });
  if (status != TSK_OK) {
    Fail("format");
  }
  g->uuid = server->GetUUID();
  server->Init();
  OnFiber([&] {
    KOLMVolumeConfig config;
    config.name = "fuzz";
    ZARNUUID volume;
    uint64_t inode = 0;
    status = KOLMVolume::CreateVolume(server.get(), config, &volume, &inode);
    if (status != TSK_OK) {
      return;
    }
    server->SetCurrentVolume(volume, 0);
    KOLMVolLocator locator;
    locator.volUUID = volume;
    locator.snapId = 0;
    VolHandle h;
    status = server->GetVolLib()->Open(&locator, &h);
    auto write = [&](uint64_t dir, const char* name, size_t bytes, uint64_t* id) {
      uint64_t ino = 0;
      if (status == TSK_OK) {
        status = h.CreateFile(dir, name, 0, 0, 0644, ZARNUUID{}, false, 0xffff, id, &ino);
      }
      if (status == TSK_OK && bytes > 0) {
        std::string data(bytes, 'f');
        KOLMFileIOInfo io;
        io.length = data.size();
        io.buffer = data.data();
        status = h.Write(*id, &io, false, false);
      }
    };
    uint64_t id = 0, dir = 0, ino = 0;
    write(KOLM_ROOT_OBJ_ID, "empty", 0, &id);
    write(KOLM_ROOT_OBJ_ID, "small", 100, &id);
    write(KOLM_ROOT_OBJ_ID, "block", 4096, &id);
    if (status == TSK_OK) {
      status = h.XattrSet(id, "user.fuzz", std::string(40, 'x'));
    }
    write(KOLM_ROOT_OBJ_ID, "medium", 20000, &id);
    if (status == TSK_OK) {
      status = h.CreateDir(KOLM_ROOT_OBJ_ID, "dir", 0, 0, 0755, ZARNUUID{}, false, 0xffff, &dir,
                           &ino);
    }
    write(dir, "large", 300000, &id);
    if (status == TSK_OK) {
      status = KOLMVolume::SnapshotVolume(server.get(), volume, 0, "s1", 1, ZARNUUID{}, false,
                                          0xffff, &ino);
    }
    write(dir, "after", 8192, &id);
  });
  if (status != TSK_OK) {
    Fail("populate");
  }
  DropServer(&server);
  g->files = ListFiles(g->work);
  for (const std::string& name : g->files) {
    CopySparse(g->work + "/" + name, g->pristine + "/" + name);
  }
  FindBlocks();
}

void Restore() {
  for (const std::string& name : ListFiles(g->work)) {
    unlink((g->work + "/" + name).c_str());
  }
  for (const std::string& name : g->files) {
    CopySparse(g->pristine + "/" + name, g->work + "/" + name);
  }
}

const Block& Select(uint16_t selector) {
  const auto it = g->byType.find(static_cast<uint8_t>(selector >> 8));
  const uint8_t nth = static_cast<uint8_t>(selector);
  if (it != g->byType.end()) {
    return g->blocks[it->second[nth % it->second.size()]];
  }
  return g->blocks[nth % g->blocks.size()];
}

// Applies the input's patches to the work image.
void Patch(const uint8_t* data, size_t size) {
  if (size == 0) {
    return;
  }
  const bool fixChecksums = (data[0] & 1) != 0;
  std::vector<uint8_t> b(kMaxBlockSize);
  size_t at = 1;
  while (at + 5 <= size) {
    const uint16_t selector = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    const uint32_t word = static_cast<uint32_t>(data[at + 2] | data[at + 3] << 8);
    size_t count = data[at + 4];
    at += 5;
    count = std::min(count, size - at);
    const Block& block = Select(selector);
    const uint32_t offset = word % block.size;
    const std::string path = g->work + "/" + block.file;
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || pread(fd, b.data(), block.size, block.offset) != block.size) {
      Fail("patch read");
    }
    for (size_t i = 0; i < count; i++) {
      b[(offset + i) % block.size] = data[at + i];
    }
    at += count;
    if (fixChecksums && b[KOLMHeader::kAlgShiftOffset] % 8 == KOLMCksumAlgCrc32) {
      KOLMHeaderChecksumSet(b.data(), block.size);
    }
    if (pwrite(fd, b.data(), block.size, block.offset) != block.size) {
      Fail("patch write");
    }
    close(fd);
  }
}

TSK_ReturnStatus RunFsck(KOLMServer* server, bool needsFix) {
  std::ostringstream out;
  KOLMFsckNS::Params params;
  params.server = server;
  params.needsFix = needsFix;
  params.out = &out;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = KOLMFsck(&params); });
  if (g->verbose) {
    fprintf(stderr, "--- %s: %s\n%s", needsFix ? "repair" : "check",
            TSK_ReturnStatusToString(status), out.str().c_str());
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  g->verbose = getenv("KOLM_FSCK_FUZZ_VERBOSE") != nullptr;
  if (!g->verbose) {
    Log_InitWithCustomInt(QuietLog);
  }
  // Eight managers: then background tasks keep off manager 0, which is this
  // thread and runs no fibers while it waits for a run.
  if (!KOLMFiber_Init(8, false, true, false)) {
    Fail("fiber runtime");
  }
  MakeStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Restore();
  Patch(data, size);
  std::unique_ptr<KOLMServer> server = NewServer(g->uuid);
  server->Init();
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = server->Start(); });
  if (g->verbose) {
    fprintf(stderr, "--- start: %s\n", TSK_ReturnStatusToString(status));
  }
  if (status == TSK_OK) {
    RunFsck(server.get(), false);
    RunFsck(server.get(), true);
    RunFsck(server.get(), false);
  }
  DropServer(&server);
  return 0;
}
