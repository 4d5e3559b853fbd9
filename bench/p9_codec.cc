// Encode and decode cost of the 9P codec per message (ns per message), for the
// messages of the data path: TWALKX, TREAD, RREAD and TWRITE of 64 KiB,
// RGETATTR and an RREADDIR of 128 entries. A 64 KiB memcpy runs beside them as
// the floor of the messages that carry data.
#include "kolm/p9/wire/p9_codec.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kolm/p9/wire/p9_types.h"

namespace {

constexpr uint32_t kData = 64 * 1024;

// The vector is built once, on the first call, and never resized, so the pointer stays valid for
// every descriptor that keeps it. Byte i is i * 7 modulo 256: byte 37 is 259 - 256 = 3.
const uint8_t* Payload() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kData);
    for (uint32_t i = 0; i < kData; i++) b[i] = uint8_t(i * 7);
    return b;
  }();
  return bytes.data();
}

// Fills the body that matches the type already set in `d`. TWALKX and RREADDIR are written through
// pointers that nothing here allocates, so the holder must have set up their bodies first.
void Fill(P9CmdDesc* d) {
  P9CmdDesc::Body& b = d->body;
  switch (d->type) {
    case TWALKX: {
      static const char* names[] = {"home", "user", "projects", "kolm", "src", "main.cc"};
      b.twalk->fid = 1;
      b.twalk->newfid = 2;
      b.twalk->nwname = 6;
      for (int i = 0; i < 6; i++) std::strcpy(b.twalk->wnames[i], names[i]);
      break;
    }
    case TREAD:
      b.tread.fid = 2;
      b.tread.offset = 1 << 20;
      b.tread.count = kData;
      break;
    case RREAD:
      b.rread.count = kData;
      // Only the pointer is stored here; the 64 KiB stay in Payload's vector.
      b.rread.data = Payload();
      break;
    case TWRITE:
      b.twrite.fid = 2;
      b.twrite.offset = 1 << 20;
      b.twrite.count = kData;
      b.twrite.data = Payload();
      break;
    case RGETATTR: {
      P9CmdRGetAttr& r = b.rgetattr;
      r.valid = 0x3fff;
      r.qid = P9Qid{0x1234, 3, 0};
      r.attr =
          P9ObjectAttr{0100644, 1000, 1000, 1, 0, 123456, 4096, 241, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      break;
    }
    case RREADDIR: {
      P9CmdRReaddir* r = b.rreaddir;
      r->numEntries = P9_MAX_DIR_ENTRIES;
      for (uint32_t i = 0; i < P9_MAX_DIR_ENTRIES; i++) {
        r->entries[i].qid = P9Qid{0x1000 + i, 1, 0};
        r->entries[i].offset = i + 1;
        r->entries[i].type = 8;
        // Padding to five digits makes each name 14 characters long ("file-00007.dat"), so the
        // names add the same length to each entry.
        std::snprintf(r->entries[i].name, P9_NAME_SIZE, "file-%05u.dat", i);
      }
      break;
    }
    default:
      break;
  }
}

struct Message {
  // The 4096 bytes beyond the payload leave room for the headers around 64 KiB of data.
  explicit Message(uint8_t type) : holder(type, 7), frame(kData + 4096) {
    Fill(holder.get());
    P9Buff b{frame.data(), frame.size(), 0};
    // The timed loops do not branch on their status, so a message that cannot be encoded ends the
    // program here.
    if (P9Cmd_Serialize(holder.get(), &b) != TSK_OK) std::abort();
    len = b.pos;
    // The total is known only after serializing, so the size field at the front is written last.
    P9PutLE32(frame.data(), static_cast<uint32_t>(len));
  }
  P9CmdDescHolder holder;
  std::vector<uint8_t> frame;
  uint64_t len = 0;
};

void BM_Encode(benchmark::State& state) {
  Message m(static_cast<uint8_t>(state.range(0)));
  state.SetLabel(P9Cmd_TypeName(static_cast<uint8_t>(state.range(0))));
  std::vector<uint8_t> out(m.frame.size());
  for (auto _ : state) {
    // A new P9Buff starts at position 0, so each iteration overwrites the same output instead of
    // appending to it.
    P9Buff b{out.data(), out.size(), 0};
    TSK_ReturnStatus s = P9Cmd_Serialize(m.holder.get(), &b);
    P9PutLE32(out.data(), static_cast<uint32_t>(b.pos));
    benchmark::DoNotOptimize(s);
    // Makes the compiler treat the written bytes as observed, so the stores are not optimized
    // away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.len));
}

void BM_Decode(benchmark::State& state) {
  uint8_t type = static_cast<uint8_t>(state.range(0));
  Message m(type);
  state.SetLabel(P9Cmd_TypeName(type));
  // The descriptor and its body are set up once, as a frame does.
  P9CmdDescHolder d(type);
  for (auto _ : state) {
    // Decoding starts after the 4-byte size field: a frame of 100 bytes gives the decoder 96.
    P9Buff b{m.frame.data() + 4, m.len - 4, 0};
    TSK_ReturnStatus s = P9Cmd_Deserialize(&b, d.get());
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.len));
}

void BM_Memcpy64K(benchmark::State& state) {
  std::vector<uint8_t> out(kData);
  for (auto _ : state) {
    std::memcpy(out.data(), Payload(), kData);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

// Each type becomes the range(0) of its own run. A type added here needs a case in Fill, or its
// body stays as the holder made it.
void Types(benchmark::internal::Benchmark* b) {
  for (int t : {TWALKX, TREAD, RREAD, TWRITE, RGETATTR, RREADDIR}) b->Arg(t);
}

BENCHMARK(BM_Encode)->Apply(Types);
BENCHMARK(BM_Decode)->Apply(Types);
BENCHMARK(BM_Memcpy64K);

}  // namespace

BENCHMARK_MAIN();
