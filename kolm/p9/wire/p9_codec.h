// The 9P2000.X codec: moves message bodies between a frame's bytes and a
// P9CmdDesc. One serialiser per body layout serves both directions, chosen by
// a flag, so encoding and decoding cannot drift apart. No state of its own:
// any number of threads encode and decode at once, each with its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/status.h"

// The codec buffer, owned by its caller. For encoding, data is the start of
// the frame (its size field); for decoding, data is the frame's type byte
// (offset 4) and capacity the frame length minus 4: the size field is never
// read here.
struct P9Buff {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint64_t pos = 0;
  // Set by a decode that met a whole string longer than its array.
  bool stringTooLong = false;

  uint64_t Remaining() const { return capacity - pos; }
};

// Primitives: each writes (encode true) or reads (encode false) one field at
// the position and moves past it; a field that does not fit is not moved and
// leaves the position where it was, and the primitive returns false.
bool P9Ser_u8(P9Buff* b, bool encode, uint8_t* v);
bool P9Ser_u16(P9Buff* b, bool encode, uint16_t* v);
bool P9Ser_u32(P9Buff* b, bool encode, uint32_t* v);
bool P9Ser_u64(P9Buff* b, bool encode, uint64_t* v);
bool P9Ser_qid(P9Buff* b, bool encode, P9Qid* qid);
bool P9Ser_attr(P9Buff* b, bool encode, P9ObjectAttr* attr);
// A string with its u16 count. Encoding measures the string within its
// destination array (a null string is empty) and refuses one that does not
// end inside it. Decoding zero-fills the destination, then refuses a length
// not below destSize or longer than the bytes at hand (a string whose bytes
// are all there but do not fit sets stringTooLong); otherwise the
// destination ends NUL-terminated.
bool P9Ser_str(P9Buff* b, bool encode, char* str, size_t destSize);
// Byte data whose count was moved just before: encoding copies count bytes
// from *data; decoding copies nothing and points *data at the bytes in place,
// after checking that count does not exceed what remains.
bool P9Ser_bytes(P9Buff* b, bool encode, const uint8_t** data, uint64_t count);

// True when the codec encodes and decodes `type` (77 types); the others are
// named only and refused in both directions.
bool P9Cmd_IsServed(uint8_t type);

// Writes the whole frame of `desc` from the buffer's position 0: a zero size
// placeholder, type, tag, body. TSK_OK, or TSK_BAD_PARAM when the buffer is
// too small, the type is not served or the body breaks a limit. The position
// is then the frame length; the caller patches the size field.
TSK_ReturnStatus P9Cmd_Serialize(const P9CmdDesc* desc, P9Buff* buffer);
// Decodes type, tag and body. REQUIRES: desc holds the out-of-line body of the
// frame's type (P9Cmd_GetDescAllocSize). Bytes after the body are ignored.
// TSK_NAME_TOO_LONG when the body stopped at a string longer than its field
// (a name over 255 bytes), TSK_BAD_PARAM for any other fault.
TSK_ReturnStatus P9Cmd_Deserialize(P9Buff* buffer, P9CmdDesc* desc);
// A whole RLERROR frame (size placeholder 0, type 7, tag, ecode); false when
// fewer than 11 bytes remain.
bool P9Cmd_SerializeError(uint16_t tag, P9Buff* buffer, uint32_t errnoValue);
// The frame length that encoding `desc` produces, for the types the proxy
// builds itself; UINT64_MAX for every other type.
uint64_t P9Cmd_SerializeSize(const P9CmdDesc* desc);
constexpr uint64_t P9_SIZE_UNKNOWN = ~uint64_t{0};
// Length of a NUL-terminated string, counting at most `maximum` bytes.
size_t P9Strlen(const char* str, size_t maximum);
// A name field holds a name of at most 255 bytes (one with no NUL in its 256
// bytes is longer: ENAMETOOLONG for an entry, ERANGE for an attribute).
inline bool P9NameFits(const char* name) { return P9Strlen(name, P9_NAME_SIZE) < P9_NAME_SIZE; }

// Little-endian access to a frame's header fields.
inline uint32_t P9GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t P9GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void P9PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
