/*
 * Maps message types to their names and out-of-line body sizes, and manages the memory of those
 * bodies in a descriptor. The type drives it all: P9Cmd_AllocBody looks up the size for
 * desc->type, allocates that much and stores the pointer both in bodyAlloc and at the start of
 * body. The order is therefore P9Cmd_Init, then setting the type, then P9Cmd_AllocBody, and
 * P9Cmd_FreeBody at the end.
 */
#include "kolm/p9/wire/p9_types.h"

#include <array>

#include "kolm/runtime/memory.h"

namespace {

// The braces start every slot as null, so numbers without an assignment, such as 10, stay null and
// P9Cmd_TypeName can tell them apart. The extra slot makes room for MAX_CMD_ID itself.
constexpr std::array<const char*, MAX_CMD_ID + 1> MakeTypeNames() {
  std::array<const char*, MAX_CMD_ID + 1> n{};
  n[TLERROR] = "TLERROR";
  n[RLERROR] = "RLERROR";
  n[TSTATFS] = "TSTATFS";
  n[RSTATFS] = "RSTATFS";
  n[TLOPEN] = "TLOPEN";
  n[RLOPEN] = "RLOPEN";
  n[TLCREATE] = "TLCREATE";
  n[RLCREATE] = "RLCREATE";
  n[TSYMLINK] = "TSYMLINK";
  n[RSYMLINK] = "RSYMLINK";
  n[TMKNOD] = "TMKNOD";
  n[RMKNOD] = "RMKNOD";
  n[TRENAME] = "TRENAME";
  n[RRENAME] = "RRENAME";
  n[TREADLINK] = "TREADLINK";
  n[RREADLINK] = "RREADLINK";
  n[TGETATTR] = "TGETATTR";
  n[RGETATTR] = "RGETATTR";
  n[TSETATTR] = "TSETATTR";
  n[RSETATTR] = "RSETATTR";
  n[TXATTRWALK] = "TXATTRWALK";
  n[RXATTRWALK] = "RXATTRWALK";
  n[TXATTRCREATE] = "TXATTRCREATE";
  n[RXATTRCREATE] = "RXATTRCREATE";
  n[TREADDIR] = "TREADDIR";
  n[RREADDIR] = "RREADDIR";
  n[TFSYNC] = "TFSYNC";
  n[RFSYNC] = "RFSYNC";
  n[TLOCK] = "TLOCK";
  n[RLOCK] = "RLOCK";
  n[TGETLOCK] = "TGETLOCK";
  n[RGETLOCK] = "RGETLOCK";
  n[TLINK] = "TLINK";
  n[RLINK] = "RLINK";
  n[TMKDIR] = "TMKDIR";
  n[RMKDIR] = "RMKDIR";
  n[TRENAMEAT] = "TRENAMEAT";
  n[RRENAMEAT] = "RRENAMEAT";
  n[TUNLINKAT] = "TUNLINKAT";
  n[RUNLINKAT] = "RUNLINKAT";
  n[TSETVMCONTEXTID] = "TSETVMCONTEXTID";
  n[RSETVMCONTEXTID] = "RSETVMCONTEXTID";
  n[TTLSHANDSHAKE] = "TTLSHANDSHAKE";
  n[RTLSHANDSHAKE] = "RTLSHANDSHAKE";
  n[TRPC] = "TRPC";
  n[RRPC] = "RRPC";
  n[TWALKX] = "TWALKX";
  n[RWALKX] = "RWALKX";
  n[TLCREATEX] = "TLCREATEX";
  n[RLCREATEX] = "RLCREATEX";
  n[TSETCLIENTUUID] = "TSETCLIENTUUID";
  n[RSETCLIENTUUID] = "RSETCLIENTUUID";
  n[TCLAIMTAGS] = "TCLAIMTAGS";
  n[RCLAIMTAGS] = "RCLAIMTAGS";
  n[TSETROOTMCSUUID] = "TSETROOTMCSUUID";
  n[RSETROOTMCSUUID] = "RSETROOTMCSUUID";
  n[TREADX] = "TREADX";
  n[RREADX] = "RREADX";
  n[TWRITEX] = "TWRITEX";
  n[RWRITEX] = "RWRITEX";
  n[TVERSION] = "TVERSION";
  n[RVERSION] = "RVERSION";
  n[TAUTH] = "TAUTH";
  n[RAUTH] = "RAUTH";
  n[TATTACH] = "TATTACH";
  n[RATTACH] = "RATTACH";
  n[TERROR] = "TERROR";
  n[RERROR] = "RERROR";
  n[TFLUSH] = "TFLUSH";
  n[RFLUSH] = "RFLUSH";
  n[TWALK] = "TWALK";
  n[RWALK] = "RWALK";
  n[TOPEN] = "TOPEN";
  n[ROPEN] = "ROPEN";
  n[TCREATE] = "TCREATE";
  n[RCREATE] = "RCREATE";
  n[TREAD] = "TREAD";
  n[RREAD] = "RREAD";
  n[TWRITE] = "TWRITE";
  n[RWRITE] = "RWRITE";
  n[TCLUNK] = "TCLUNK";
  n[RCLUNK] = "RCLUNK";
  n[TREMOVE] = "TREMOVE";
  n[RREMOVE] = "RREMOVE";
  n[TSTAT] = "TSTAT";
  n[RSTAT] = "RSTAT";
  n[TWSTAT] = "TWSTAT";
  n[RWSTAT] = "RWSTAT";
  n[TSHMMAP] = "TSHMMAP";
  n[RSHMMAP] = "RSHMMAP";
  n[TSHMUNMAP] = "TSHMUNMAP";
  n[RSHMUNMAP] = "RSHMUNMAP";
  n[TXATTRSET] = "TXATTRSET";
  n[RXATTRSET] = "RXATTRSET";
  n[TSYMLINKX] = "TSYMLINKX";
  n[RSYMLINKX] = "RSYMLINKX";
  n[TXATTRSETX] = "TXATTRSETX";
  n[RXATTRSETX] = "RXATTRSETX";
  n[TXATTRGETX] = "TXATTRGETX";
  n[RXATTRGETX] = "RXATTRGETX";
  n[TREADDIRX] = "TREADDIRX";
  n[RREADDIRX] = "RREADDIRX";
  n[TREADLINKX] = "TREADLINKX";
  n[RREADLINKX] = "RREADLINKX";
  n[TSHMCMD] = "TSHMCMD";
  n[RSHMCMD] = "RSHMCMD";
  n[MAX_CMD_ID] = "MAX_CMD_ID";
  return n;
}

constexpr auto kTypeNames = MakeTypeNames();

}  // namespace

const char* P9ProtocolName(P9Protocol protocol) {
  switch (protocol) {
    case P9Protocol::L:
      return "9P2000.L";
    case P9Protocol::X:
      return "9P2000.X";
    case P9Protocol::XR:
      return "9P2000.XR";
    case P9Protocol::XRS:
      return "9P2000.XRS";
    // UNKNOWN and values outside the enumeration end here; a caller must test for null before
    // using the result as text.
    default:
      return nullptr;
  }
}

// Frees nothing: on a descriptor that still owns a body, the only owning pointer would be lost.
// Body bytes from the ninth on keep their old contents.
void P9Cmd_Init(P9CmdDesc* desc) {
  desc->type = 0;
  desc->tag = 0;
  desc->maxReplyBody = 0;
  desc->bodyAlloc = nullptr;
  desc->bodyAllocSize = 0;
  std::memset(desc->body.raw, 0, 8);
}

// The types listed must be those whose member in P9CmdDesc::Body is a pointer: with 0 for one of
// them no record is allocated and the pointer is never set. Records are packed, so TWALK gives 4 +
// 4 + 2 + 16 * 256 = 4106.
uint64_t P9Cmd_GetDescAllocSize(uint8_t type) {
  switch (type) {
    case TSYMLINK:
      return sizeof(P9CmdTSymlink);
    case RREADLINK:
      return sizeof(P9CmdRReadlink);
    case RREADDIR:
      return sizeof(P9CmdRReaddir);
    case TWALK:
    case TWALKX:
      return sizeof(P9CmdTWalk);
    case TCLAIMTAGS:
      return sizeof(P9CmdTClaimTags);
    case TREADX:
    case TWRITEX:
      return sizeof(P9CmdTReadX);
    case TSHMMAP:
    case TSHMUNMAP:
      return sizeof(P9CmdTShmMap);
    default:
      return 0;
  }
}

const char* P9Cmd_TypeName(uint8_t type) {
  // The table has 147 entries, so 146 still finds a name, while 147 to 255 must not index it.
  const char* name = type < kTypeNames.size() ? kTypeNames[type] : nullptr;
  return name ? name : "unknown P9 cmd";
}

void P9Cmd_AllocBody(P9CmdDesc* desc) {
  uint64_t size = P9Cmd_GetDescAllocSize(desc->type);
  desc->bodyAllocSize = size;
  desc->bodyAlloc = nullptr;
  // An inline type leaves with body untouched and bodyAlloc null, which P9Cmd_FreeBody accepts.
  if (size == 0) {
    return;
  }
  // Zeroed, so that a body filled in part never carries stale bytes.
  desc->bodyAlloc = KOLMCalloc(1, size);
  // Copies the pointer's own bytes to the start of the union, where the typed members such as
  // twalk or treadx read it.
  std::memcpy(desc->body.raw, &desc->bodyAlloc, sizeof(void*));
}

// With bodyAlloc null nothing is freed, so a second call is harmless.
void P9Cmd_FreeBody(P9CmdDesc* desc) {
  if (desc->bodyAlloc != nullptr) {
    KOLMFree(desc->bodyAlloc);
  }
  desc->bodyAlloc = nullptr;
  desc->bodyAllocSize = 0;
  // This also happens for inline bodies, whose first bytes are lost: a TREAD's fid reads 0
  // afterwards.
  std::memset(desc->body.raw, 0, sizeof(void*));
}
