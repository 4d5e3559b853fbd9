// p9_load: a load client of our own for 9P servers, one request at a time on
// each of N connections (each its own fiber). The X dialect (TWALKX,
// TLCREATEX) to a KOLM server, the Linux dialect (TWALK, TLCREATE) with
// --linux; every other request is the same for both.
//
//   p9_load [--linux] [--root UUID] [--one] [--fsync] [--random] [--dir D]
//           [--files N] [--check SRC] PORT ANAME MODE [BS CONNS SECONDS]
//
// --root sends TSETROOTMCSUUID first, as a server's gateway port wants;
// --one points the read and write rows of every connection at the one file
// "r0" (each connection at its own offset within it); --fsync follows each
// TWRITE of the write rows with a TFSYNC of the fid, waited for; --random
// gives the write and overwrite rows random BS-aligned offsets.
// MODE: prep (16 files "r0".."r15" of 8 MiB, the read rows' files),
// read / write (sequential TREADs / TWRITEs of BS bytes, each connection its
// own file, for SECONDS; a written file wraps at 64 MiB and is removed after
// the timed run), append (as write, never wrapping), overwrite (TWRITEs
// within the existing file "r<i>" of prep, wrapping at its end),
// walk (a TWALK of "r<i>", TGETATTR and TCLUNK), getattr (TGETATTR of one
// fid walked to "r<i>" once),
// create (TLCREATE of new files in a directory of the connection's own, each
// clunked) and unlink (TUNLINKAT of the files create made; with --linux a
// TWALK to the file and TREMOVE, since diod answers TUNLINKAT EOPNOTSUPP),
// create-fsync (for SECONDS: TLCREATE of a new file, TFSYNC of its fid and
// TCLUNK, in a new directory of the connection's own), readfiles (each of
// the N (--files, default 1000) files "f0".."f<N-1>" of the directory D
// (--dir, default the root) read whole by one connection or another, the
// files dealt out in turn: TWALK of its name from the directory, TLOPEN,
// TREADs of BS bytes (0: the most a frame carries) until one comes back
// short, TCLUNK; timed from after the attach and the TWALK to D; with
// --check each file's bytes are then compared, untimed, with SRC/f<i>).
// Prints "p9_load: MODE <value> MB/s" (the write rows without --fsync,
// read), "p9_load: readfiles <value> files/s" or "p9_load: MODE <value>
// ops/s", followed by "(<n> ops in <s> s)": the requests (write + TFSYNC
// pairs, creates, files read) answered in the timed span, and for readfiles
// the bytes read.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_client_session.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"

namespace {

constexpr uint32_t kMsize = 65536;
constexpr uint32_t kRoot = 1;
constexpr uint32_t kFid = 2;
constexpr uint32_t kDirFid = 3;
constexpr int kReadFiles = 16;
constexpr uint64_t kReadFileBytes = 8ull << 20;
// The create and unlink rows' files per connection.
constexpr int kCreates = 2000;

struct Args {
  bool linuxDialect = false;
  bool haveRoot = false;
  ZARNUUID root;
  bool oneFile = false;
  bool fsync = false;
  bool random = false;
  uint16_t port = 0;
  std::string aname;
  std::string mode;
  uint32_t bs = 4096;
  int conns = 1;
  double seconds = 2;
  std::string dir;
  int files = 1000;
  std::string check;
};
Args g;
int gStatus = 0;

using Clock = std::chrono::steady_clock;

void Fail(const char* what, int conn, TSK_ReturnStatus status) {
  fprintf(stderr, "p9_load: %s (connection %d): %s\n", what, conn,
          TSK_ReturnStatusToString(status));
  gStatus = 1;
}

// All `len` bytes through the socket, waiting while it would block.
bool FdIO(int fd, bool out, uint8_t* p, size_t len) {
  for (size_t done = 0; done < len;) {
    const ssize_t n = out ? write(fd, p + done, len - done) : read(fd, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd pfd{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
      poll(&pfd, 1, 5000);
      continue;
    }
    return false;
  }
  return true;
}

// TSETROOTMCSUUID and its reply on the bare socket, before the session.
TSK_ReturnStatus SetRoot(int fd) {
  KOLM9PFrame f;
  f.Alloc(64);
  P9CmdDescHolder d(TSETROOTMCSUUID, 1);
  P9SetUUID(d->body.tsetrootmcsuuid.uuid, g.root);
  TSK_ReturnStatus status = f.Serialize(d.get());
  if (status != TSK_OK) {
    return status;
  }
  if (!FdIO(fd, true, f.buf, f.len)) {
    return TSK_FAILURE;
  }
  uint8_t head[7];
  if (!FdIO(fd, false, head, sizeof head)) {
    return TSK_FAILURE;
  }
  const uint32_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t{head[3]} << 24);
  if (size < 7 || size > 4096) {
    return TSK_FAILURE;
  }
  std::vector<uint8_t> rest(size - 7);
  if (!FdIO(fd, false, rest.data(), rest.size())) {
    return TSK_FAILURE;
  }
  return head[4] == TSETROOTMCSUUID + 1 ? TSK_OK : TSK_FAILURE;
}

std::unique_ptr<KOLM9PClientSession> Open(int conn) {
  int fd = -1;
  TSK_ReturnStatus status = KOLMSockPosixConnect("127.0.0.1", g.port, &fd);
  if (status != TSK_OK) {
    Fail("connect", conn, status);
    return nullptr;
  }
  if (g.haveRoot && (status = SetRoot(fd)) != TSK_OK) {
    Fail("root", conn, status);
    close(fd);
    return nullptr;
  }
  auto s = std::make_unique<KOLM9PClientSession>(fd, g.linuxDialect);
  status = s->Start(kMsize);
  if (status == TSK_OK) {
    status = s->Attach(kRoot, g.aname, "root", 0);
  }
  if (status != TSK_OK) {
    Fail("version and attach", conn, status);
    s->Close();
    return nullptr;
  }
  return s;
}

// A proxy refuses an X-dialect client's first plain TREAD or TWRITE to a
// local server once with ENXIO (the client should use the zero-copy path):
// the request is sent again.
template <typename Op>
TSK_ReturnStatus ResentOnceOnENXIO(bool* resent, Op op) {
  TSK_ReturnStatus status = op();
  if (status == KOLMWrapErrno(ENXIO) && !*resent) {
    *resent = true;
    status = op();
  }
  return status;
}

std::string Name(const char* prefix, int i) { return prefix + std::to_string(i); }

// One TFSYNC of fid, waited for. One request at a time per connection, so a
// fixed tag of its own serves.
TSK_ReturnStatus Fsync(KOLM9PClientSession& s, uint32_t fid) {
  P9CmdDescHolder d(TFSYNC, 0x7ffe);
  d->body.tfsync.fid = fid;
  return s.Call(*d, nullptr, nullptr);
}

// The payload limits of the negotiated frame: its size less the 24 bytes of
// the I/O header that diod reserves (one byte more than a TWRITE's header).
uint32_t MaxWrite(const KOLM9PClientSession& s) {
  return std::min(s.msize(), KOLM9PBaseConnection::kFrameCapacity) - 24;
}
uint32_t MaxRead(const KOLM9PClientSession& s) {
  return std::min(s.msize(), KOLM9PBaseConnection::kFrameCapacity) - 24;
}

// The latest end of a connection's timed loop, in steady-clock nanoseconds
// (0: none noted); what a connection does after it is not timed.
std::atomic<int64_t> gTimedEnd{0};
// The earliest start of a timed loop noted (0: none; the run starts before
// the connections are made).
std::atomic<int64_t> gTimedStart{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void NoteTimedEnd() {
  const int64_t now = NowNs();
  int64_t seen = gTimedEnd.load();
  while (seen < now && !gTimedEnd.compare_exchange_weak(seen, now)) {
  }
}

void NoteTimedStart() {
  const int64_t now = NowNs();
  int64_t seen = gTimedStart.load();
  while ((seen == 0 || now < seen) && !gTimedStart.compare_exchange_weak(seen, now)) {
  }
}

// The whole of a local file, or false.
bool ReadLocal(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ok = FdIO(fd, false, reinterpret_cast<uint8_t*>(out->data()), out->size());
  }
  close(fd);
  return ok;
}

// The bytes read (the total in *bytes, and with --check every file's kept
// until the timed span ends) by one connection of the readfiles row.
struct ReadFilesResult {
  uint64_t bytes = 0;
  std::vector<std::pair<int, std::string>> kept;
};
std::vector<ReadFilesResult> gReadFiles;

// One connection's run; *units the bytes or operations done, *ops the
// requests answered (a write with its TFSYNC counts once).
void RunConn(int i, uint64_t* units, uint64_t* ops) {
  auto s = Open(i);
  if (s == nullptr) {
    return;
  }
  const auto end = Clock::now() + std::chrono::duration<double>(g.seconds);
  TSK_ReturnStatus status = TSK_OK;
  bool resent = false;
  const std::string data(std::max<uint32_t>(g.bs, kMsize), 'k');
  if (g.mode == "prep") {
    for (int f = i; f < kReadFiles; f += g.conns) {
      status = s->Walk(kRoot, kFid, {});
      if (status == TSK_OK) {
        status = s->Create(kFid, Name("r", f), 0100644, O_RDWR);
      }
      for (uint64_t off = 0; status == TSK_OK && off < kReadFileBytes;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(MaxWrite(*s), kReadFileBytes - off));
        uint32_t written = 0;
        status = ResentOnceOnENXIO(&resent,
                                   [&] { return s->Write(kFid, off, data.data(), n, &written); });
        off += written;
      }
      if (status == TSK_OK) {
        status = s->Clunk(kFid);
      }
    }
  } else if (g.mode == "read") {
    status = s->Walk(kRoot, kFid, {Name("r", g.oneFile ? 0 : i % kReadFiles)});
    if (status == TSK_OK) {
      status = s->Open(kFid, O_RDONLY);
    }
    uint64_t off = g.oneFile ? (kReadFileBytes / g.conns * i) & ~uint64_t{65535} : 0;
    std::string got;
    const uint32_t count = std::min(g.bs, MaxRead(*s));
    while (status == TSK_OK && Clock::now() < end) {
      if (off + count > kReadFileBytes) {
        off = 0;
      }
      status = ResentOnceOnENXIO(&resent, [&] { return s->Read(kFid, off, count, &got); });
      off += got.size();
      *units += got.size();
      (*ops)++;
    }
  } else if (g.mode == "write" || g.mode == "append" || g.mode == "overwrite") {
    // An existing read file (the one file, or the connection's own), or a new one.
    const bool existing = g.oneFile || g.mode == "overwrite";
    if (existing) {
      status = s->Walk(kRoot, kFid, {Name("r", g.oneFile ? 0 : i % kReadFiles)});
      if (status == TSK_OK) {
        status = s->Open(kFid, O_RDWR);
      }
    } else {
      status = s->Walk(kRoot, kFid, {});
      if (status == TSK_OK) {
        status = s->Create(kFid, Name("w", i) + "-" + std::to_string(getpid()), 0100644, O_RDWR);
      }
    }
    // A new written file wraps at 64 MiB, so that long runs stay small (an
    // appended one never); a read file at its 8 MiB, each connection of the
    // one file from its own slice.
    const uint64_t wrap = existing ? kReadFileBytes : g.mode == "append" ? UINT64_MAX : 64ull << 20;
    uint64_t off = g.oneFile ? (kReadFileBytes / g.conns * i) & ~uint64_t{65535} : 0;
    const uint32_t count = std::min(g.bs, MaxWrite(*s));
    const bool random = g.random && g.mode != "append" && wrap / count > 0;
    std::mt19937_64 rng(static_cast<uint64_t>(getpid()) * 1000 + i);
    while (status == TSK_OK && Clock::now() < end) {
      uint32_t written = 0;
      if (random) {
        off = rng() % (wrap / count) * count;
      } else if (off + count > wrap) {
        off = 0;
      }
      status = ResentOnceOnENXIO(&resent,
                                 [&] { return s->Write(kFid, off, data.data(), count, &written); });
      if (status == TSK_OK && g.fsync) {
        status = Fsync(*s, kFid);
      }
      if (status != TSK_OK) {
        break;
      }
      off = wrap == UINT64_MAX ? off + written : (off + written) % wrap;
      *units += written;
      (*ops)++;
    }
    NoteTimedEnd();
    if (status == TSK_OK && !existing) {
      // Untimed: the file goes, so that the runs after this one do not find
      // the page cache full of it.
      const std::string name = Name("w", i) + "-" + std::to_string(getpid());
      if (g.linuxDialect) {
        status = s->Remove(kFid);
      } else {
        status = s->Clunk(kFid);
        if (status == TSK_OK) {
          status = s->Unlink(kRoot, name, 0);
        }
      }
    }
  } else if (g.mode == "fids") {
    // Fids from 16 up, each walked to one of the read files.
    const uint32_t n = g.bs;
    for (uint32_t f = 0; status == TSK_OK && f < n; f++) {
      status = s->Walk(kRoot, 16 + f, {Name("r", static_cast<int>(f % kReadFiles))});
    }
    if (status == TSK_OK) {
      printf("p9_load: fids %u held\n", n);
      fflush(stdout);
      while (Clock::now() < end) {
        KOLMFiber_Usleep(100000);
      }
      *units = n;
    }
  } else if (g.mode == "walk") {
    const std::string name = Name("r", i % kReadFiles);
    while (status == TSK_OK && Clock::now() < end) {
      status = s->Walk(kRoot, kFid, {name});
      P9CmdRGetAttr attr;
      if (status == TSK_OK) {
        status = s->GetAttr(kFid, 0x7ff, &attr);
      }
      if (status == TSK_OK) {
        status = s->Clunk(kFid);
      }
      (*units)++;
      (*ops)++;
    }
  } else if (g.mode == "getattr") {
    status = s->Walk(kRoot, kFid, {Name("r", i % kReadFiles)});
    while (status == TSK_OK && Clock::now() < end) {
      P9CmdRGetAttr attr;
      status = s->GetAttr(kFid, 0x7ff, &attr);
      (*units)++;
      (*ops)++;
    }
  } else if (g.mode == "create-fsync") {
    // A directory of this process's own, so that runs after runs find none.
    const std::string dir = Name("s", i) + "-" + std::to_string(getpid());
    status = s->Mkdir(kRoot, dir, 040755);
    if (status == TSK_OK) {
      status = s->Walk(kRoot, kDirFid, {dir});
    }
    for (int n = 0; status == TSK_OK && Clock::now() < end; n++) {
      status = s->Walk(kDirFid, kFid, {});
      if (status == TSK_OK) {
        status = s->Create(kFid, Name("f", n), 0100644, O_RDWR);
      }
      if (status == TSK_OK) {
        status = Fsync(*s, kFid);
      }
      if (status == TSK_OK) {
        status = s->Clunk(kFid);
      }
      if (status == TSK_OK) {
        (*units)++;
        (*ops)++;
      }
    }
    NoteTimedEnd();
    if (status == TSK_OK) {
      status = s->Clunk(kDirFid);
    }
  } else if (g.mode == "create" || g.mode == "unlink") {
    const std::string dir = Name("c", i);
    if (g.mode == "create") {
      status = s->Mkdir(kRoot, dir, 040755);
    }
    if (status == TSK_OK) {
      status = s->Walk(kRoot, kDirFid, {dir});
    }
    for (int n = 0; status == TSK_OK && n < kCreates; n++) {
      if (g.mode == "create") {
        status = s->Walk(kDirFid, kFid, {});
        if (status == TSK_OK) {
          status = s->Create(kFid, Name("f", n), 0100644, O_RDWR);
        }
        if (status == TSK_OK) {
          status = s->Clunk(kFid);
        }
      } else if (!g.linuxDialect) {
        status = s->Unlink(kDirFid, Name("f", n), 0);
      } else {
        // diod answers TUNLINKAT EOPNOTSUPP: a walk to the file and TREMOVE.
        status = s->Walk(kDirFid, kFid, {Name("f", n)});
        if (status == TSK_OK) {
          status = s->Remove(kFid);
        }
      }
      (*units)++;
      (*ops)++;
    }
    if (status == TSK_OK && g.mode == "unlink") {
      status = s->Clunk(kDirFid);
      if (status == TSK_OK && !g.linuxDialect) {
        status = s->Unlink(kRoot, dir, 0x200);
      } else if (status == TSK_OK) {
        status = s->Walk(kRoot, kDirFid, {dir});
        if (status == TSK_OK) {
          status = s->Remove(kDirFid);
        }
      }
    }
  } else if (g.mode == "readfiles") {
    ReadFilesResult& result = gReadFiles[i];
    status = g.dir.empty() ? s->Walk(kRoot, kDirFid, {}) : s->Walk(kRoot, kDirFid, {g.dir});
    const uint32_t count = g.bs == 0 ? MaxRead(*s) : std::min(g.bs, MaxRead(*s));
    NoteTimedStart();
    std::string whole;
    std::string got;
    for (int f = i; status == TSK_OK && f < g.files; f += g.conns) {
      status = s->Walk(kDirFid, kFid, {Name("f", f)});
      if (status == TSK_OK) {
        status = s->Open(kFid, O_RDONLY);
      }
      whole.clear();
      for (uint64_t off = 0; status == TSK_OK;) {
        status = ResentOnceOnENXIO(&resent, [&] { return s->Read(kFid, off, count, &got); });
        if (status != TSK_OK) {
          break;
        }
        off += got.size();
        whole += got;
        if (got.size() < count) {
          break;  // a short read ends the file
        }
      }
      if (status == TSK_OK) {
        status = s->Clunk(kFid);
      }
      if (status == TSK_OK) {
        result.bytes += whole.size();
        if (!g.check.empty()) {
          result.kept.emplace_back(f, whole);
        }
        (*units)++;
        (*ops)++;
      }
    }
    NoteTimedEnd();
    if (status == TSK_OK) {
      status = s->Clunk(kDirFid);
    }
  } else {
    fprintf(stderr, "p9_load: unknown mode %s\n", g.mode.c_str());
    gStatus = 2;
  }
  if (status != TSK_OK) {
    Fail(g.mode.c_str(), i, status);
  }
  s->Close();
}

void Main() {
  std::vector<uint64_t> units(g.conns, 0);
  std::vector<uint64_t> ops(g.conns, 0);
  std::atomic<int> left{g.conns};
  KOLMBaton done;
  gReadFiles.assign(g.conns, ReadFilesResult{});
  auto start = Clock::now();
  for (int i = 0; i < g.conns; i++) {
    KOLMFiber_CreateOn(
        i % 8,
        [&, i] {
          RunConn(i, &units[i], &ops[i]);
          if (--left == 0) {
            done.Post();
          }
        },
        "p9-load", true);
  }
  done.Wait();
  auto stop = Clock::now();
  if (gTimedEnd.load() != 0) {
    stop = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(gTimedEnd.load())));
  }
  if (gTimedStart.load() != 0) {
    start = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(gTimedStart.load())));
  }
  const double secs = std::chrono::duration<double>(stop - start).count();
  uint64_t total = 0;
  uint64_t totalOps = 0;
  for (int i = 0; i < g.conns; i++) {
    total += units[i];
    totalOps += ops[i];
  }
  const bool writeRow = g.mode == "write" || g.mode == "append" || g.mode == "overwrite";
  if (g.mode == "readfiles") {
    uint64_t bytes = 0;
    int bad = 0;
    for (const ReadFilesResult& r : gReadFiles) {
      bytes += r.bytes;
      for (const auto& [f, data] : r.kept) {
        std::string want;
        const std::string path = g.check + "/" + Name("f", f);
        if (!ReadLocal(path, &want) || want != data) {
          if (bad++ < 5) {
            fprintf(stderr, "p9_load: f%d: %zu bytes read differ from %s\n", f, data.size(),
                    path.c_str());
          }
        }
      }
    }
    if (gStatus == 0 && totalOps != static_cast<uint64_t>(g.files)) {
      gStatus = 1;
    }
    if (bad != 0) {
      fprintf(stderr, "p9_load: %d of %d files differ from %s\n", bad, g.files, g.check.c_str());
      gStatus = 1;
    }
    printf("p9_load: readfiles %.1f files/s (%llu ops, %llu bytes in %.3f s)\n", totalOps / secs,
           static_cast<unsigned long long>(totalOps), static_cast<unsigned long long>(bytes), secs);
  } else if (g.mode == "read" || (writeRow && !g.fsync)) {
    printf("p9_load: %s %.1f MB/s (%llu ops in %.2f s)\n", g.mode.c_str(), total / secs / 1e6,
           static_cast<unsigned long long>(totalOps), secs);
  } else if (writeRow) {
    printf("p9_load: %s %.0f ops/s (%llu ops in %.2f s)\n", g.mode.c_str(), totalOps / secs,
           static_cast<unsigned long long>(totalOps), secs);
  } else if (g.mode != "prep" && g.mode != "fids") {
    printf("p9_load: %s %.0f ops/s (%llu ops in %.2f s)\n", g.mode.c_str(), total / secs,
           static_cast<unsigned long long>(totalOps), secs);
  }
  fflush(stdout);
  KOLMFiber_RequestExit();
}

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  for (; a < argc && strncmp(argv[a], "--", 2) == 0; a++) {
    if (strcmp(argv[a], "--linux") == 0) {
      g.linuxDialect = true;
    } else if (strcmp(argv[a], "--one") == 0) {
      g.oneFile = true;
    } else if (strcmp(argv[a], "--fsync") == 0) {
      g.fsync = true;
    } else if (strcmp(argv[a], "--random") == 0) {
      g.random = true;
    } else if (strcmp(argv[a], "--dir") == 0 && a + 1 < argc) {
      g.dir = argv[++a];
    } else if (strcmp(argv[a], "--files") == 0 && a + 1 < argc && atoi(argv[a + 1]) > 0) {
      g.files = atoi(argv[++a]);
    } else if (strcmp(argv[a], "--check") == 0 && a + 1 < argc) {
      g.check = argv[++a];
    } else if (strcmp(argv[a], "--root") == 0 && a + 1 < argc &&
               KOLMUUIDParse(argv[a + 1], &g.root)) {
      g.haveRoot = true;
      a++;
    } else {
      break;
    }
  }
  if (argc - a < 3) {
    fprintf(stderr,
            "usage: %s [--linux] [--root UUID] [--one] [--fsync] [--random] [--dir D] "
            "[--files N] [--check SRC] PORT ANAME MODE [BS CONNS SECONDS]\n",
            argv[0]);
    return 2;
  }
  g.port = static_cast<uint16_t>(atoi(argv[a]));
  g.aname = argv[a + 1];
  g.mode = argv[a + 2];
  if (argc - a > 3) {
    g.bs = static_cast<uint32_t>(atoi(argv[a + 3]));
  }
  if (argc - a > 4) {
    g.conns = std::max(1, atoi(argv[a + 4]));
  }
  if (argc - a > 5) {
    g.seconds = atof(argv[a + 5]);
  }
  if (!KOLMFiber_Init(8, false, true, false)) {
    fprintf(stderr, "p9_load: fiber runtime\n");
    return 1;
  }
  KOLMFiber_CreateOn(0, Main, "p9-load-main", true);
  KOLMFiber_RunLoop();
  KOLMFiber_Exit();
  return gStatus;
}
