// Builder, tokenizer and scanner of ZarnExpression buffers; the format is
// drawn in zarn_expr.h. Sizes are added up in 64 bits so that no entry or
// expression can wrap the u32 fields; readers check every length against the
// bytes left before they touch a payload.
#include "kolm/policy/zarn_expr.h"

#include <bit>
#include <cstdarg>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/policy/expr_text.h"

namespace {

// The helpers below copy integers between the buffer and host variables as they lie in memory,
// without swapping bytes, so on a big-endian host every field would be read and written reversed.
static_assert(std::endian::native == std::endian::little, "the expression codec is little-endian");

// The memcpy helpers put no alignment demand on the pointer and break no aliasing rule. None of
// them checks bounds, so the caller must know that the bytes are there.
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Rounds up to a multiple of 8: 0 stays 0, 5 becomes 8 and 8 stays 8. The 64-bit type matters, as
// a u32 length near its maximum would wrap to a small size in 32 bits.
uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The exported header decode and basic size call these; the token loop uses
// them directly so that it never leaves the file.
inline ZarnExprEntryHeader DecodeHeader(const uint8_t* entry) {
  // Byte 0 is the kind, byte 1 the type, bytes 2 and 3 the count, bytes 4 to 7 the u32 field. All
  // 8 bytes must be readable; nothing is judged here, so a bad kind or type comes back as it
  // stands.
  return ZarnExprEntryHeader{entry[0], entry[1], Get16(entry + 2), Get32(entry + 4)};
}

// Bytes that one entry takes with its padded payload. For a nested marker this spans the marker
// and the first element behind it, so a walker that wants to step into that element must move by 8
// instead. Unknown types count as 8, which means callers have to refuse them separately.
inline uint64_t BasicSize(const uint8_t* entry) {
  switch (entry[1]) {
    case ZARN_EXPR_TYPE_UINT64:
    case ZARN_EXPR_TYPE_INT64:
    case ZARN_EXPR_TYPE_KESH_PBA:
      return 16;
    case ZARN_EXPR_TYPE_UUID:
    case ZARN_EXPR_TYPE_IPV6:
      return 24;
    case ZARN_EXPR_TYPE_STRING:
    case ZARN_EXPR_TYPE_UINT8_ARRAY:
    case ZARN_EXPR_TYPE_UUID_ARRAY:
    case ZARN_EXPR_TYPE_NESTED:
      // A string of 3 characters has field 4 with its NUL, so 8 + 8 = 16 bytes; a field of 9 gives
      // 8 + 16 = 24.
      return 8 + Round8(Get32(entry + 4));
    default:
      return 8;
  }
}

// ---------------------------------------------------------------------------
// Builder.

// A failure other than "buffer too small" stops the builder.
bool Stopped(const ZarnExprBuilder* b) {
  // After "buffer too small" the builder goes on measuring: later calls append no more entries but
  // still add up the sizes, so that Finalize can tell how large a buffer is needed.
  return b->status != TSK_OK && b->status != TSK_BUFFER_TOO_SMALL;
}

// Counts `bytes` more into the expression; an expression past the largest
// size stops the builder before anything is written.
bool Grow(ZarnExprBuilder* b, uint64_t bytes) {
  // The first test keeps the sum in the second from wrapping when `bytes` is huge.
  if (bytes > ZARN_EXPR_MAX_SIZE || b->total + bytes > ZARN_EXPR_MAX_SIZE) {
    b->status = TSK_BAD_PARAM;
    return false;
  }
  b->total += bytes;
  return true;
}

// Folds the finished innermost frame into its parent, taking one of the parent's slots. A parent
// operator that is now full is finished too, so the loop goes on outward; it stops at a list,
// which only CloseList ends, at an operator with free slots, or at the root. The depth must not be
// zero on entry.
[[gnu::always_inline]] inline void CloseFrame(ZarnExprBuilder* b) {
  for (;;) {
    ZarnExprBuilderFrame* child = &b->frames[b->depth];
    ZarnExprBuilderFrame* parent = &b->frames[b->depth - 1];
    parent->size += child->size;
    b->depth--;
    if (parent->openSlots == 0) {
      b->status = TSK_INCOMPLETE;
      return;
    }
    parent->openSlots--;
    parent->numElems++;
    if (b->depth == 0) {
      return;
    }
    if (parent->header != nullptr) {
      // The header's count follows the frame's element count.
      const uint16_t count = parent->numElems;
      Put16(parent->header + 2, count);
      // A nested first element sits behind a marker written by Open before its size was known, and
      // the marker's u32 field gets that size here. For a two-operand operator over the list {5}
      // and the value 7, the marker field becomes 8 and the whole takes 8 + 8 + 8 = 24 bytes.
      // Later elements have headers of their own and need no such field.
      if (count == 1) {
        Put32(parent->header + 4, child->size);
      }
    }
    if (parent->kind == ZARN_EXPR_KIND_LIST || parent->openSlots != 0) {
      return;
    }
  }
}

// One value of `type`: `field` in the u32 slot and `n` payload bytes (a
// string's NUL not counted in either). Inlined into each Add call so that the
// constant size and type fold away.
[[gnu::always_inline]] inline TSK_ReturnStatus AddValue(ZarnExprBuilder* b, uint8_t type,
                                                        uint32_t field, const void* payload,
                                                        uint64_t n, bool isString) {
  ZarnExprBuilderFrame* frame = &b->frames[b->depth];
  // Header, payload, NUL and padding in one step, equal to 8 + Round8(n + NUL). No payload gives
  // 8, 8 bytes give 16, a 3-character string gives (3 + 1 + 15) & ~7 = 16.
  const uint64_t entry = (n + (isString ? 1 : 0) + 15) & ~uint64_t{7};
  // Fast path: a further element of an open, written list that has room.
  if (b->status == TSK_OK && b->depth != 0 && frame->kind == ZARN_EXPR_KIND_LIST &&
      frame->openSlots != 0 && frame->header != nullptr && entry <= ZARN_EXPR_MAX_SIZE - b->total &&
      b->capacity - b->written >= entry) {
    uint8_t* e = b->cursor;
    // The first element of a list or operator shares the 8 bytes of its parent's header, whose
    // kind Open has already written; writing the value kind there would wipe out the list. Later
    // elements get a header of their own with count 1.
    if (frame->numElems != 0) {
      e[0] = ZARN_EXPR_KIND_VALUE;
      Put16(e + 2, 1);
    }
    e[1] = type;
    Put32(e + 4, isString ? field + 1 : field);
    // The payload pointer may be null when n is zero, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (n != 0) {
      memcpy(e + 8, payload, n);
    }
    if (isString) {
      e[8 + n] = 0;
    }
    frame->openSlots--;
    frame->numElems++;
    Put16(frame->header + 2, frame->numElems);
    frame->size += static_cast<uint32_t>(entry);
    b->total += entry;
    b->written += static_cast<uint32_t>(entry);
    b->cursor += entry;
    return TSK_OK;
  }
  if (Stopped(b)) {
    return b->status;
  }
  if (frame->openSlots == 0) {
    b->status = TSK_INCOMPLETE;
    return b->status;
  }
  // The size is booked before the room in the buffer is checked, so the limit on the expression
  // size also holds while the builder is only measuring.
  if (!Grow(b, entry)) {
    return b->status;
  }
  if (b->status == TSK_OK) {
    // Once this fails, `written` and `cursor` stay where they are for good, and a later, smaller
    // value is not squeezed into the gap, since the status is no longer TSK_OK.
    if (b->capacity - b->written < entry) {
      b->status = TSK_BUFFER_TOO_SMALL;
    } else {
      uint8_t* e = b->cursor;
      if (b->depth == 0 || frame->numElems != 0) {
        e[0] = ZARN_EXPR_KIND_VALUE;
        Put16(e + 2, 1);
      }
      e[1] = type;
      Put32(e + 4, isString ? field + 1 : field);
      if (n != 0) {
        memcpy(e + 8, payload, n);
      }
      if (isString) {
        e[8 + n] = 0;
      }
    }
  }
  // Slots, counts and sizes move on even when the entry was not written. Nesting is thus tracked
  // the same way in a buffer that is too small, and the size reported at the end is exact.
  frame->openSlots--;
  frame->numElems++;
  if (b->depth != 0 && frame->header != nullptr) {
    Put16(frame->header + 2, frame->numElems);
  }
  frame->size += static_cast<uint32_t>(entry);
  if (b->status == TSK_OK) {
    b->written += static_cast<uint32_t>(entry);
    b->cursor += entry;
  }
  // An operator has no closing call: the value that fills its last slot ends it, along with any
  // enclosing operators it fills in turn. Lists wait for CloseList even when their slots run out.
  if (b->depth != 0 && frame->kind != ZARN_EXPR_KIND_LIST && frame->openSlots == 0) {
    CloseFrame(b);
  }
  return b->status;
}

// Starts a list or operator as a new frame. Its header is written at the cursor, but neither
// `cursor` nor `written` moves, because the first element (or the empty-list mark) completes those
// same 8 bytes and is the one that counts them. The parent's slot is taken only when the new frame
// closes.
[[gnu::always_inline]] inline TSK_ReturnStatus Open(ZarnExprBuilder* b, uint32_t kind,
                                                    uint16_t slots) {
  if (Stopped(b)) {
    return b->status;
  }
  // The new frame goes to index depth + 1, so the highest index used is ZARN_EXPR_MAX_DEPTH, with
  // the root at 0.
  if (b->depth >= ZARN_EXPR_MAX_DEPTH) {
    b->status = TSK_LIMIT_EXCEEDED;
    return b->status;
  }
  ZarnExprBuilderFrame* frame = &b->frames[b->depth];
  if (frame->openSlots == 0) {
    b->status = TSK_INCOMPLETE;
    return b->status;
  }
  if (b->depth != 0 && frame->numElems == 0) {
    // The new element is the frame's first: the header becomes a marker and
    // the nested element's entries follow it.
    if (!Grow(b, 8)) {
      return b->status;
    }
    if (b->status == TSK_OK && frame->header != nullptr) {
      frame->header[1] = ZARN_EXPR_TYPE_NESTED;
      // Only a placeholder: CloseFrame stores the nested element's size once it is known. The room
      // for these 8 bytes was checked when the parent itself was opened, so no further check is
      // needed before moving the cursor.
      Put32(frame->header + 4, 0);
      b->cursor += 8;
      b->written += 8;
    }
    frame->size += 8;
  }
  // Stays null when nothing can be written. The code that patches headers later tests for this, so
  // a frame opened while measuring never touches the buffer.
  uint8_t* header = nullptr;
  if (b->status == TSK_OK) {
    if (b->capacity - b->written < 8) {
      b->status = TSK_BUFFER_TOO_SMALL;
    } else {
      header = b->cursor;
      header[0] = static_cast<uint8_t>(kind);
      Put16(header + 2, 0);
    }
  }
  b->depth++;
  b->frames[b->depth] = ZarnExprBuilderFrame{0, slots, 0, kind, header};
  return b->status;
}

// ---------------------------------------------------------------------------
// Tokenizer.

TSK_ReturnStatus Fail(ZarnExprTokenizer* t, TSK_ReturnStatus status, uint32_t expected,
                      const char* message) {
  // The failing token is counted too, so numTokens becomes its number starting from one.
  // ZarnExprTokenizer_LogError relies on this to replay just the tokens before it.
  t->numTokens++;
  if (t->reportErrors != 0 && message != nullptr) {
    ZarnExprConv_LogError(t, expected, message);
  }
  return status;
}

// Checks the value entry at the position and fills `token` from it.
TSK_ReturnStatus ReadValue(ZarnExprTokenizer* t, const ZarnExprEntryHeader& h,
                           ZarnExprToken* token) {
  const uint8_t* e = t->buffer + t->pos;
  // The payload bytes available behind the 8-byte header. GetNextToken has checked that a whole
  // header fits at this position, so the subtraction cannot go below zero.
  uint64_t left = uint64_t{t->length} - t->pos - 8;
  const char* fixedSize = "Size specified for fixed-size entry.";
  const char* past = "Value extends past expression buffer.";
  switch (h.type) {
    case ZARN_EXPR_TYPE_UINT64:
    case ZARN_EXPR_TYPE_INT64:
    case ZARN_EXPR_TYPE_KESH_PBA:
      if (h.field != 0) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, fixedSize);
      }
      if (left < 8) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, past);
      }
      token->length = 8;
      if (h.type == ZARN_EXPR_TYPE_KESH_PBA) {
        token->value.ptr = e + 8;
      } else {
        token->value.u64 = Get64(e + 8);
      }
      break;
    case ZARN_EXPR_TYPE_UUID:
      if (h.field != 0) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, fixedSize);
      }
      if (left < 16) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, past);
      }
      token->length = 0;
      token->value.ptr = e + 8;
      break;
    case ZARN_EXPR_TYPE_IPV6:
      if (h.field != 0 && h.field != 16) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, fixedSize);
      }
      if (left < 16) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, past);
      }
      if (h.field == 16) {
        Warning("Handling legacy IPv6 entry\n");
      }
      token->length = 16;
      token->value.ptr = e + 8;
      break;
    case ZARN_EXPR_TYPE_STRING:
    case ZARN_EXPR_TYPE_UINT8_ARRAY:
    case ZARN_EXPR_TYPE_UUID_ARRAY:
      // Only the payload itself is tested here, not its padding. A string with field 4 and just 4
      // bytes left still yields its token; the next call then fails, as the padded entry needs 16
      // bytes and only 12 remain.
      if (left < h.field) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, past);
      }
      // The length includes the NUL, so even an empty string has field 1. Testing for zero first
      // also keeps the index from landing in the header.
      if (h.type == ZARN_EXPR_TYPE_STRING && (h.field == 0 || e[8 + h.field - 1] != 0)) {
        return Fail(t, TSK_BAD_PARAM, TokenValue, "String not NUL terminated.");
      }
      if (h.type == ZARN_EXPR_TYPE_UUID_ARRAY && h.field % 16 != 0) {
        return Fail(t, TSK_BAD_PARAM, TokenValue,
                    "UUID array size not a multiple of single UUID size.");
      }
      token->length = h.field;
      token->value.ptr = e + 8;
      break;
    case ZARN_EXPR_TYPE_UINT32:
    case ZARN_EXPR_TYPE_INT32:
    case ZARN_EXPR_TYPE_SYMBOL:
    case ZARN_EXPR_TYPE_IPV4:
      // These types have no payload: the value is the u32 field itself, widened without sign
      // extension. An int32 of -1 comes out as 0xFFFFFFFF in u64, and the reader must cast it
      // back.
      token->length = 4;
      token->value.u64 = h.field;
      break;
    default:
      return Fail(t, TSK_BAD_PARAM, TokenValue, "Invalid token type");
  }
  token->type = TokenValue;
  token->valueType = h.type;
  token->entry = e;
  t->numTokens++;
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Scanner.

bool ScanArgLetter(char c) { return strchr("bdBDaAlLPuspUEo", c) != nullptr; }

// Size of the element at `p` with `left` bytes after it; `bounded` false
// means the caller vouches for the buffer.
TSK_ReturnStatus ElementSize(const uint8_t* p, bool bounded, uint64_t left, uint64_t* size) {
  // ZarnExprScanner_GetExprSize takes length 0 to mean "no bound", so a bounded call with nothing
  // left must be turned away here, or the walk would run on without limit.
  if (bounded && left < 8) {
    return TSK_BAD_PARAM;
  }
  uint32_t s;
  TSK_ReturnStatus st =
      ZarnExprScanner_GetExprSize(p, bounded ? static_cast<uint32_t>(left) : 0, &s);
  *size = s;
  return st;
}

// Shared by both GetArgs calls. Each conversion checks the element at the offset, stores its
// outputs in the order the caller passed them, and moves the offset past the element. `*offset` is
// updated after every conversion, so on failure it stays at the element that did not match, while
// outputs of earlier conversions are already filled in.
TSK_ReturnStatus ScanArgs(const uint8_t* buffer, bool bounded, uint32_t length, uint32_t* offset,
                          const char* format, va_list ap) {
  if (buffer == nullptr || offset == nullptr || format == nullptr) {
    return TSK_BAD_PARAM;
  }
  uint64_t off = *offset;
  for (const char* f = format; *f != 0; f++) {
    if (*f != '%') {
      // Characters between conversions are skipped as separators, but a conversion letter without
      // its "%" is refused, since it would otherwise leave an argument of the caller silently
      // unset.
      if (ScanArgLetter(*f)) {
        return TSK_BAD_PARAM;
      }
      continue;
    }
    char c = *++f;
    char digit = 0;
    // These three letters take a digit: 4 or 6 for an address, 1 to 3 for the operand count of an
    // operator.
    if (c == 'a' || c == 'A' || c == 'o') {
      digit = *++f;
    }
    if (c == 0 || (digit == 0 && (c == 'a' || c == 'A' || c == 'o'))) {
      return TSK_BAD_PARAM;  // the format ends inside a conversion
    }
    if (bounded && (off > length || length - off < 8)) {
      return TSK_BAD_PARAM;
    }
    // Bytes behind this entry's header. Without a bound it is the largest value, so the plain
    // comparisons below pass; places that add to it test `bounded` first or ignore the sum.
    uint64_t left = bounded ? length - off - 8 : UINT64_MAX;
    const uint8_t* e = buffer + off;
    ZarnExprEntryHeader h = DecodeHeader(e);
    bool int32Type = h.type == ZARN_EXPR_TYPE_UINT32 || h.type == ZARN_EXPR_TYPE_INT32 ||
                     h.type == ZARN_EXPR_TYPE_SYMBOL || h.type == ZARN_EXPR_TYPE_IPV4;
    bool int64Type = h.type == ZARN_EXPR_TYPE_UINT64 || h.type == ZARN_EXPR_TYPE_INT64;
    uint64_t move = 0;
    switch (c) {
      case 'b':
      case 'd':
      case 'B':
      case 'D':
      case 'a':
      case 'A':
        if ((c == 'a' || c == 'A') && digit == '6') {
          if (h.type != ZARN_EXPR_TYPE_IPV6 || left < 16) {
            return TSK_BAD_PARAM;
          }
          if (c == 'a') {
            memcpy(va_arg(ap, uint8_t*), e + 8, 16);
          } else {
            *va_arg(ap, const uint8_t**) = e + 8;
          }
          move = 24;
          break;
        }
        // The 32-bit types stand in for one another: "%d" also takes a symbol or an IPv4 address,
        // and "%a4" also takes an integer. Only the width is enforced.
        if (((c == 'a' || c == 'A') && digit != '4') || !int32Type) {
          return TSK_BAD_PARAM;
        }
        if (c == 'b' || c == 'd' || c == 'a') {
          *va_arg(ap, uint32_t*) = h.field;
        } else {
          *va_arg(ap, const uint32_t**) = reinterpret_cast<const uint32_t*>(e + 4);
        }
        move = 8;
        break;
      case 'l':
      case 'L':
      case 'P':
        if ((c == 'P' ? h.type != ZARN_EXPR_TYPE_KESH_PBA : !int64Type) || left < 8) {
          return TSK_BAD_PARAM;
        }
        // The pointer forms hand out addresses inside the buffer, so they live only as long as it
        // does. Element sizes are multiples of 8, so these pointers are as well aligned as the
        // buffer plus the starting offset.
        if (c == 'L') {
          *va_arg(ap, const uint64_t**) = reinterpret_cast<const uint64_t*>(e + 8);
        } else {
          *va_arg(ap, uint64_t*) = Get64(e + 8);
        }
        move = 16;
        break;
      case 'u':
        if (h.type != ZARN_EXPR_TYPE_UUID || left < 16) {
          return TSK_BAD_PARAM;
        }
        memcpy(va_arg(ap, ZARNUUID*), e + 8, 16);
        move = 24;
        break;
      case 's':
      case 'p':
      case 'U': {
        uint8_t want = c == 's'   ? ZARN_EXPR_TYPE_STRING
                       : c == 'p' ? ZARN_EXPR_TYPE_UINT8_ARRAY
                                  : ZARN_EXPR_TYPE_UUID_ARRAY;
        // The padding must fit as well, unlike in the tokenizer, which finds missing padding one
        // call later. A "%s" length includes the NUL, and "%U" stores the number of UUIDs: a field
        // of 48 gives 3.
        move = 8 + Round8(h.field);
        if (h.type != want || (bounded && move - 8 > left)) {
          return TSK_BAD_PARAM;
        }
        if (c == 's' && (h.field == 0 || e[8 + h.field - 1] != 0)) {
          return TSK_BAD_PARAM;
        }
        *va_arg(ap, uint32_t*) = c == 'U' ? h.field / 16 : h.field;
        if (c == 's') {
          *va_arg(ap, const char**) = reinterpret_cast<const char*>(e + 8);
        } else if (c == 'p') {
          *va_arg(ap, const uint8_t**) = e + 8;
        } else {
          *va_arg(ap, const ZARNUUID**) = reinterpret_cast<const ZARNUUID*>(e + 8);
        }
        break;
      }
      case 'E': {
        if (h.kind != ZARN_EXPR_KIND_LIST) {
          return TSK_BAD_PARAM;
        }
        if (ElementSize(e, bounded, left + 8, &move) != TSK_OK) {
          return TSK_BAD_PARAM;
        }
        *va_arg(ap, uint32_t*) = h.count;
        // Where the list's first element starts: behind the marker if it is nested, otherwise in
        // the list's own header entry, whose type and field describe that value. An empty list
        // gives null.
        const uint8_t* first = h.count == 0 ? nullptr : h.type == ZARN_EXPR_TYPE_NESTED ? e + 8 : e;
        *va_arg(ap, const uint8_t**) = first;
        break;
      }
      case 'o': {
        // A digit below '0' turns into a huge number here, but the range test that follows refuses
        // it before it can serve as an array bound.
        uint32_t arity = static_cast<uint32_t>(digit - '0');
        if (digit < '1' || digit > '3' || ZarnExpr_OperatorArity(h.kind) != arity ||
            h.count != arity) {
          return TSK_BAD_PARAM;
        }
        uint8_t types[3];
        const uint8_t* entries[3];
        uint64_t pos = 0;  // bytes of the operator read so far, from e
        for (uint32_t i = 0; i < arity; i++) {
          uint64_t size;
          // A nested first operand lies behind the 8-byte marker, so it is measured from there and
          // the marker is added to its size. With a list of 8 bytes first and a 32-bit value
          // second, `pos` goes 0, 16, 24.
          if (i == 0 && h.type == ZARN_EXPR_TYPE_NESTED) {
            if (ElementSize(e + 8, bounded, left, &size) != TSK_OK) {
              return TSK_BAD_PARAM;
            }
            types[0] = h.type;
            entries[0] = e + 8;
            size += 8;
          } else if (i == 0) {
            // A plain first operand shares the operator's header, so its size comes from the type
            // alone. ElementSize would see the operator's kind at this address and measure all
            // operands at once.
            if (h.type == 0 || h.type >= ZARN_EXPR_TYPE_MAX) {
              return TSK_BAD_PARAM;
            }
            size = BasicSize(e);
            if (bounded && size - 8 > left) {
              return TSK_BAD_PARAM;
            }
            types[0] = h.type;
            entries[0] = e;
          } else {
            if (bounded && pos > left + 8) {
              return TSK_BAD_PARAM;
            }
            const uint8_t* op = e + pos;
            if (ElementSize(op, bounded, bounded ? left + 8 - pos : 0, &size) != TSK_OK) {
              return TSK_BAD_PARAM;
            }
            types[i] = op[1];
            entries[i] = op;
          }
          pos += size;
        }
        *va_arg(ap, uint32_t*) = h.kind;
        for (uint32_t i = 0; i < arity; i++) {
          *va_arg(ap, uint8_t*) = types[i];
          *va_arg(ap, const uint8_t**) = entries[i];
        }
        move = pos;
        break;
      }
      default:
        return TSK_BAD_PARAM;  // white space after "%" or an unknown letter
    }
    off += move;
    if (off > UINT32_MAX) {
      return TSK_BAD_PARAM;
    }
    *offset = static_cast<uint32_t>(off);
  }
  return TSK_OK;
}

}  // namespace

// Zero means "no operator", and callers use it to refuse an id: AddOperator fails on it, and "%o"
// never matches it because its digit must be at least 1.
uint32_t ZarnExpr_OperatorArity(uint32_t opId) {
  if (opId == 1 || opId == 15) {
    return 1;
  }
  if (opId >= 2 && opId <= 11) {
    return 2;
  }
  return opId == 12 ? 3 : 0;
}

ZarnExprEntryHeader ZarnExpr_DecodeHeader(const uint8_t* entry) { return DecodeHeader(entry); }

// ---------------------------------------------------------------------------
// Builder.

void ZarnExprBuilder_Init(ZarnExprBuilder* b, uint8_t* buffer, uint32_t capacity) {
  // Clearing the buffer is part of the format: the builder never writes padding bytes, so without
  // this they would carry old memory into the expression. With a null buffer or zero capacity the
  // builder only measures, and Finalize returns the size next to TSK_BUFFER_TOO_SMALL.
  memset(b, 0, sizeof *b);
  if (buffer != nullptr && capacity != 0) {
    memset(buffer, 0, capacity);
    b->buffer = buffer;
    b->cursor = buffer;
    b->capacity = capacity;
  }
  // The root takes a single element, so adding a second top-level value, list or operator fails
  // with TSK_INCOMPLETE.
  b->frames[0].openSlots = 1;
}

// Operands follow as further Add, AddOperator or OpenList calls, in order. The operator ends by
// itself when the last one is complete.
TSK_ReturnStatus ZarnExprBuilder_AddOperator(ZarnExprBuilder* b, uint32_t opId) {
  if (Stopped(b)) {
    return b->status;
  }
  uint32_t arity = ZarnExpr_OperatorArity(opId);
  if (arity == 0) {
    b->status = TSK_UNKNOWN_OPERATOR;
    return b->status;
  }
  return Open(b, opId, static_cast<uint16_t>(arity));
}

TSK_ReturnStatus ZarnExprBuilder_OpenList(ZarnExprBuilder* b) {
  return Open(b, ZARN_EXPR_KIND_LIST, ZARN_EXPR_LIST_SLOTS);
}

TSK_ReturnStatus ZarnExprBuilder_CloseList(ZarnExprBuilder* b) {
  if (Stopped(b)) {
    return b->status;
  }
  ZarnExprBuilderFrame* frame = &b->frames[b->depth];
  if (b->depth == 0 || frame->kind != ZARN_EXPR_KIND_LIST) {
    b->status = TSK_LIST_NOT_OPEN;
    return b->status;
  }
  // An empty list still needs its 8 bytes, which no element has counted so far. Open made sure
  // that they fit, so the header is finished in place with the empty-list type and count 0.
  if (frame->numElems == 0) {
    if (!Grow(b, 8)) {
      return b->status;
    }
    if (b->status == TSK_OK && frame->header != nullptr) {
      frame->header[1] = ZARN_EXPR_TYPE_EMPTY_LIST;
      Put32(frame->header + 4, 0);
      b->cursor += 8;
      b->written += 8;
    }
    frame->size += 8;
  }
  CloseFrame(b);
  return b->status;
}

TSK_ReturnStatus ZarnExprBuilder_AddUint64(ZarnExprBuilder* b, uint64_t value) {
  return AddValue(b, ZARN_EXPR_TYPE_UINT64, 0, &value, 8, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddInt64(ZarnExprBuilder* b, int64_t value) {
  return AddValue(b, ZARN_EXPR_TYPE_INT64, 0, &value, 8, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddUint32(ZarnExprBuilder* b, uint32_t value) {
  return AddValue(b, ZARN_EXPR_TYPE_UINT32, value, nullptr, 0, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddInt32(ZarnExprBuilder* b, int32_t value) {
  return AddValue(b, ZARN_EXPR_TYPE_INT32, static_cast<uint32_t>(value), nullptr, 0, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddSymbol(ZarnExprBuilder* b, uint32_t symbol) {
  return AddValue(b, ZARN_EXPR_TYPE_SYMBOL, symbol, nullptr, 0, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddUUID(ZarnExprBuilder* b, const ZARNUUID* uuid) {
  return AddValue(b, ZARN_EXPR_TYPE_UUID, 0, uuid, 16, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddString(ZarnExprBuilder* b, const char* chars, uint32_t length) {
  // `length` leaves out the NUL; the stored field is length + 1. For "abc" the field is 4 and the
  // entry takes 16 bytes.
  return AddValue(b, ZARN_EXPR_TYPE_STRING, length, chars, length, true);
}

TSK_ReturnStatus ZarnExprBuilder_AddUint8Array(ZarnExprBuilder* b, const uint8_t* bytes,
                                               uint32_t length) {
  return AddValue(b, ZARN_EXPR_TYPE_UINT8_ARRAY, length, bytes, length, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddUUIDArray(ZarnExprBuilder* b, const ZARNUUID* uuids,
                                              uint32_t count) {
  uint64_t bytes = uint64_t{count} * 16;
  // A field that does not fit its u32 is refused by the size check.
  return AddValue(b, ZARN_EXPR_TYPE_UUID_ARRAY, static_cast<uint32_t>(bytes), uuids, bytes, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddIPv4Addr(ZarnExprBuilder* b, const uint8_t* addr) {
  // The four bytes keep their order in the buffer: 1, 2, 3, 4 load as 0x04030201 and are stored
  // back as 1, 2, 3, 4.
  return AddValue(b, ZARN_EXPR_TYPE_IPV4, Get32(addr), nullptr, 0, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddIPv6Addr(ZarnExprBuilder* b, const uint8_t* addr) {
  return AddValue(b, ZARN_EXPR_TYPE_IPV6, 0, addr, 16, false);
}

TSK_ReturnStatus ZarnExprBuilder_AddKeshPba(ZarnExprBuilder* b, uint64_t pba) {
  return AddValue(b, ZARN_EXPR_TYPE_KESH_PBA, 0, &pba, 8, false);
}

TSK_ReturnStatus ZarnExprBuilder_Finalize(ZarnExprBuilder* b, uint32_t* size) {
  if (Stopped(b)) {
    return b->status;
  }
  // A list not closed or an operator short of operands leaves the depth above zero; a root size of
  // zero means that nothing was added. Either one stops the builder for good, so the missing parts
  // cannot be added after this call.
  if (b->depth != 0 || b->frames[0].size == 0) {
    b->status = TSK_INCOMPLETE;
    return b->status;
  }
  *size = b->frames[0].size;
  // May be TSK_BUFFER_TOO_SMALL with `*size` set. The caller can then repeat the same calls on a
  // buffer of that size.
  return b->status;
}

// ---------------------------------------------------------------------------
// Tokenizer.

const char* ZarnExprToken_TypeName(uint32_t type) {
  static const char* const kNames[] = {"TokenUnknown", "TokenEof",      "TokenListBegin",
                                       "TokenListEnd", "TokenOperator", "TokenValue",
                                       "TokenMax"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : kNames[0];
}

ZarnExprTokenizer* ZarnExprTokenizer_Init(const uint8_t* buffer, uint32_t length,
                                          ZarnExprTokenizer* t) {
  t->buffer = buffer;
  t->length = buffer != nullptr ? length : 0;
  t->pos = 0;
  t->reportErrors = 0;
  t->step = ZARN_EXPR_STEP_NONE;
  t->numTokens = 0;
  // Level -1 means that no list or operator is open; level 0 is the outermost one and indexes
  // `remaining`.
  t->level = -1;
  memset(t->remaining, 0, sizeof t->remaining);
  return t;
}

// One entry can yield several tokens, so `step` remembers what was already reported while `pos`
// stays put. For the list {5, 7} the first entry gives TokenListBegin and the value 5, the second
// gives 7 and TokenListEnd, then comes TokenEof. An operator adds TokenOperator after its
// TokenListBegin. Moving `pos` happens only in the END step, when the next entry is wanted.
TSK_ReturnStatus ZarnExprTokenizer_GetNextToken(ZarnExprTokenizer* t, ZarnExprToken* token) {
  memset(token, 0, sizeof *token);
  for (;;) {
    if (t->step == ZARN_EXPR_STEP_NONE) {
      if (t->pos >= t->length) {
        if (t->level >= 0) {
          return Fail(t, TSK_BAD_PARAM, TokenListEnd, "Unterminated nesting expression(s)");
        }
        token->type = TokenEof;
        t->numTokens++;
        return TSK_OK;
      }
      if (t->length - t->pos < 8) {
        return TSK_BAD_PARAM;
      }
      t->step =
          t->buffer[t->pos] == ZARN_EXPR_KIND_VALUE ? ZARN_EXPR_STEP_VALUE : ZARN_EXPR_STEP_NESTING;
    }
    const uint8_t* e = t->buffer + t->pos;
    const ZarnExprEntryHeader h = DecodeHeader(e);
    switch (t->step) {
      case ZARN_EXPR_STEP_NESTING:
        if (h.kind == 0 || h.kind > ZARN_EXPR_KIND_MAX) {
          return Fail(t, TSK_BAD_PARAM, TokenListBegin, "Invalid token type");
        }
        // Keeps `level` at ZARN_EXPR_MAX_DEPTH - 1 or below, which allows as many open elements as
        // the builder does.
        if (t->level >= static_cast<int32_t>(ZARN_EXPR_MAX_DEPTH) - 1) {
          return Fail(t, TSK_LIMIT_EXCEEDED, TokenUnknown,
                      "Max. expression nesting depth exceeded");
        }
        t->level++;
        t->remaining[t->level] = h.count;
        // The position does not move: the same entry is read again, as the operator and then as
        // the first element it carries.
        t->step = h.kind == ZARN_EXPR_KIND_LIST ? ZARN_EXPR_STEP_VALUE : ZARN_EXPR_STEP_OPERATOR;
        token->type = TokenListBegin;
        token->entry = e;
        t->numTokens++;
        return TSK_OK;
      case ZARN_EXPR_STEP_OPERATOR:
        t->step = ZARN_EXPR_STEP_VALUE;
        token->type = TokenOperator;
        token->opId = h.kind;
        token->entry = e;
        t->numTokens++;
        return TSK_OK;
      case ZARN_EXPR_STEP_VALUE:
        if (h.kind != ZARN_EXPR_KIND_VALUE &&
            (h.type == ZARN_EXPR_TYPE_NESTED || h.type == ZARN_EXPR_TYPE_EMPTY_LIST)) {
          // A marker: the nested element (or nothing) follows, and must fit.
          if (h.type == ZARN_EXPR_TYPE_NESTED && h.field > t->length - t->pos - 8) {
            return Fail(t, TSK_BAD_PARAM, TokenValue, "Value extends past expression buffer.");
          }
          // The marker itself is no token, and `remaining` is not lowered for a nested element
          // yet; that happens when its TokenListEnd is given.
          t->step = ZARN_EXPR_STEP_END;
          continue;
        }
        if (t->level >= 0) {
          t->remaining[t->level]--;
        }
        t->step = ZARN_EXPR_STEP_END;
        return ReadValue(t, h, token);
      case ZARN_EXPR_STEP_END:
        // With elements left in the current list, or with no list open, go on to the next entry.
        // Top-level expressions may therefore follow one another in a buffer.
        if (t->level < 0 || t->remaining[t->level] > 0) {
          // Behind a nested marker the walk moves 8 bytes, to the nested element's own header;
          // BasicSize would jump over that element.
          const uint64_t size = h.type != ZARN_EXPR_TYPE_NESTED ? BasicSize(e) : 8;
          t->step = ZARN_EXPR_STEP_NONE;
          if (size > t->length - t->pos) {
            return Fail(t, TSK_BAD_PARAM, TokenUnknown,
                        "Token extends pasts end of ZarnExpression");
          }
          t->pos += static_cast<uint32_t>(size);
          continue;
        }
        // The step stays at END and `pos` on the last entry, so if this was also the parent's last
        // element, the next call closes the parent in the same way. The closed element now counts
        // as one used up in its parent.
        t->level--;
        if (t->level >= 0) {
          t->remaining[t->level]--;
        }
        token->type = TokenListEnd;
        t->numTokens++;
        return TSK_OK;
      default:
        t->step = ZARN_EXPR_STEP_NONE;
        return Fail(t, TSK_BAD_PARAM, TokenUnknown, "Invalid tokenizer state");
    }
  }
}

TSK_ReturnStatus ZarnExprTokenizer_GetCurListLen(const ZarnExprTokenizer* t, uint32_t* count) {
  if (t->level < 0) {
    return TSK_BAD_PARAM;
  }
  // Elements of the innermost open list not yet read; right after TokenListBegin this is the whole
  // count. A value carried by a header whose count is zero leaves -1, which is reported as 0.
  int32_t n = t->remaining[t->level];
  *count = n > 0 ? static_cast<uint32_t>(n) : 0;
  return TSK_OK;
}

// Describes the failure at token numTokens and appends up to ten tokens before it, found by
// reading the buffer again from the start. With a failure at token 15, tokens 5 to 14 are printed.
// The tokenizer is rewound by this and ends up before the failing token, with error reporting on.
TSK_ReturnStatus ZarnExprTokenizer_LogError(ZarnExprTokenizer* t, uint32_t expectedType,
                                            const char* message, char* text, uint32_t textLen) {
  if (text == nullptr || textLen == 0) {
    return TSK_BAD_PARAM;
  }
  const char* msg = message != nullptr ? message : "";
  uint32_t failing = t->numTokens;
  const char* prefix = failing > 10 ? "..." : "";
  int n;
  if (expectedType >= TokenEof && expectedType <= TokenValue) {
    n = snprintf(text, textLen,
                 "Parse error at token %d. Expected Token type: %s. Message: %s Expression up "
                 "to error: %s",
                 static_cast<int>(failing), ZarnExprToken_TypeName(expectedType), msg, prefix);
  } else {
    n = snprintf(text, textLen, "Parse error at token %d. Message: %s Expression up to error: %s",
                 static_cast<int>(failing), msg, prefix);
  }
  if (n < 0 || static_cast<uint32_t>(n) >= textLen) {
    return TSK_BAD_PARAM;
  }
  ZarnExprTokenizer_Init(t->buffer, t->length, t);
  // Must come after Init, which clears the flag.
  t->reportErrors = 1;
  char* out = text + n;
  char* end = text + textLen - 1;  // room for the terminator
  uint32_t prev = TokenUnknown;
  TSK_ReturnStatus st = TSK_OK;
  for (uint32_t i = 1; i < failing; i++) {
    ZarnExprToken token;
    st = ZarnExprTokenizer_GetNextToken(t, &token);
    if (st != TSK_OK) {
      break;
    }
    // Earlier tokens are still read, because the tokenizer can only reach a position by walking to
    // it, and `prev` has to be right for the first one printed.
    if (i + 10 >= failing) {
      char* next = ZarnExprConv_PrintToken(out, static_cast<uint32_t>(end - out), prev, &token);
      if (next == nullptr) {
        break;
      }
      out = next;
    }
    prev = token.type;
    if (token.type == TokenEof) {
      break;
    }
  }
  *out = 0;
  return st;
}

// Accepts any run of well-formed expressions up to the end of the buffer, within the nesting
// limit. ZarnExprScanner_IsValidExpr differs: it wants exactly one expression and sets no limit on
// nesting.
bool ZarnExprTokenizer_IsValidExpression(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) {
    Warning("Zero length expression.\n");
    return false;
  }
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(buffer, length, &t);
  for (;;) {
    ZarnExprToken token;
    if (ZarnExprTokenizer_GetNextToken(&t, &token) != TSK_OK) {
      return false;
    }
    if (token.type == TokenEof) {
      return true;
    }
  }
}

// Reads on until a value of the given type. Tokens that are not values carry valueType 0 and so
// match no real type. Finding nothing is not an error: the result is TSK_OK with TokenEof, so the
// caller has to look at the token's type.
TSK_ReturnStatus ZarnExprTokenizer_FindNextToken(ZarnExprTokenizer* t, bool rewind,
                                                 uint32_t valueType, ZarnExprToken* token) {
  uint32_t start = t->numTokens;
  TSK_ReturnStatus st;
  do {
    st = ZarnExprTokenizer_GetNextToken(t, token);
  } while (st == TSK_OK && token->type != TokenEof && token->valueType != valueType);
  if (!rewind) {
    return st;
  }
  // Going back means replaying from the start, as `step`, `level` and `remaining` cannot be
  // derived from a position alone. The replay fills a scratch token, so the one found stays with
  // the caller.
  ZarnExprTokenizer_Init(t->buffer, t->length, t);
  while (t->numTokens < start) {
    ZarnExprToken scratch;
    TSK_ReturnStatus again = ZarnExprTokenizer_GetNextToken(t, &scratch);
    if (again != TSK_OK) {
      return again;
    }
  }
  return st;
}

// ---------------------------------------------------------------------------
// Scanner.

TSK_ReturnStatus ZarnExprScanner_GetExprSize(const uint8_t* buffer, uint32_t length,
                                             uint32_t* size) {
  if (buffer == nullptr || (length > 0 && length < 8)) {
    return TSK_BAD_PARAM;
  }
  // Length 0 means that the caller vouches for the buffer; the walk then trusts the lengths it
  // finds, limited only by ZARN_EXPR_MAX_SIZE.
  bool bounded = length != 0;
  uint64_t walk = 0;  // elements still to walk after the current entry
  uint64_t total = 0;
  // One counter replaces a stack of nesting levels, since only the end of the outermost element
  // matters. For the list {5, 7} the first entry sets `walk` to 1 and `total` to 8, the second
  // entry leaves `walk` at 0 and `total` at 16, which is the result.
  for (;;) {
    if (bounded && length - total < 8) {
      return TSK_BAD_PARAM;
    }
    ZarnExprEntryHeader h = DecodeHeader(buffer + total);
    if (h.kind == 0 || h.kind > ZARN_EXPR_KIND_MAX) {
      return TSK_BAD_PARAM;
    }
    // The first element is part of this entry, hence one less than the count or arity.
    if (h.kind == ZARN_EXPR_KIND_LIST) {
      walk += h.count != 0 ? h.count - 1u : 0;
    } else if (h.kind != ZARN_EXPR_KIND_VALUE) {
      walk += ZarnExpr_OperatorArity(h.kind) - 1;
    }
    if (h.type == 0 || h.type >= ZARN_EXPR_TYPE_MAX) {
      return TSK_BAD_PARAM;
    }
    uint64_t esize = 8;
    if (h.type == ZARN_EXPR_TYPE_NESTED) {
      if (bounded && h.field > length - total - 8) {
        return TSK_BAD_PARAM;
      }
      // The first element did not fit in the header and follows as an entry of its own, so it has
      // to be walked as well. Only the 8-byte marker is counted now.
      walk++;
    } else {
      esize = BasicSize(buffer + total);
      if (bounded && esize > length - total) {
        return TSK_BAD_PARAM;
      }
      // An empty string has no room for its NUL.
      if (h.type == ZARN_EXPR_TYPE_STRING &&
          (h.field == 0 || buffer[total + 8 + h.field - 1] != 0)) {
        return TSK_BAD_PARAM;
      }
    }
    total += esize;
    // Checked at every entry, so the total always fits the u32 result and an unbounded walk comes
    // to an end.
    if (total > ZARN_EXPR_MAX_SIZE) {
      return TSK_BAD_PARAM;
    }
    if (walk == 0) {
      *size = static_cast<uint32_t>(total);
      return TSK_OK;
    }
    walk--;
  }
}

bool ZarnExprScanner_IsValidExpr(const uint8_t* buffer, uint32_t length) {
  uint32_t size;
  // A zero length has to be refused first, as GetExprSize would take it as unbounded. Requiring
  // the size to equal the length rules out trailing bytes.
  return length != 0 && ZarnExprScanner_GetExprSize(buffer, length, &size) == TSK_OK &&
         size == length;
}

TSK_ReturnStatus ZarnExprScanner_GetBasicSize(const uint8_t* entry, uint64_t* size) {
  *size = BasicSize(entry);
  return TSK_OK;
}

namespace {

bool IsInt32Type(uint32_t t) {
  return t == ZARN_EXPR_TYPE_UINT32 || t == ZARN_EXPR_TYPE_INT32 || t == ZARN_EXPR_TYPE_SYMBOL;
}
// An IPv4 entry can be read as a 32-bit value, yet IPv4 is not accepted as the type asked for.
bool IsInt32Entry(const uint8_t* e) { return IsInt32Type(e[1]) || e[1] == ZARN_EXPR_TYPE_IPV4; }
bool IsInt64Type(uint32_t t) { return t == ZARN_EXPR_TYPE_UINT64 || t == ZARN_EXPR_TYPE_INT64; }

}  // namespace

// TSK_BAD_PARAM says that the caller asked for a type this getter does not serve, TSK_NOT_FOUND
// that the entry holds something else. Signed, unsigned and symbol match each other. The getters
// look at the type byte, not the kind, so they also read the first value in a list's header; they
// check no bounds, so the entry must have been validated before.
TSK_ReturnStatus ZarnExprScanner_GetInt32Value(const uint8_t* entry, uint32_t type,
                                               uint32_t* value) {
  if (!IsInt32Type(type)) {
    return TSK_BAD_PARAM;
  }
  if (!IsInt32Entry(entry)) {
    return TSK_NOT_FOUND;
  }
  *value = Get32(entry + 4);
  return TSK_OK;
}

TSK_ReturnStatus ZarnExprScanner_GetInt32Ptr(const uint8_t* entry, uint32_t type,
                                             const uint32_t** ptr) {
  *ptr = nullptr;
  if (!IsInt32Type(type)) {
    return TSK_BAD_PARAM;
  }
  if (!IsInt32Entry(entry)) {
    return TSK_NOT_FOUND;
  }
  *ptr = reinterpret_cast<const uint32_t*>(entry + 4);
  return TSK_OK;
}

TSK_ReturnStatus ZarnExprScanner_GetInt64Value(const uint8_t* entry, uint32_t type,
                                               uint64_t* value) {
  if (!IsInt64Type(type)) {
    return TSK_BAD_PARAM;
  }
  if (!IsInt64Type(entry[1])) {
    return TSK_NOT_FOUND;
  }
  *value = Get64(entry + 8);
  return TSK_OK;
}

TSK_ReturnStatus ZarnExprScanner_GetInt64Ptr(const uint8_t* entry, uint32_t type,
                                             const uint64_t** ptr) {
  *ptr = nullptr;
  if (!IsInt64Type(type)) {
    return TSK_BAD_PARAM;
  }
  if (!IsInt64Type(entry[1])) {
    return TSK_NOT_FOUND;
  }
  *ptr = reinterpret_cast<const uint64_t*>(entry + 8);
  return TSK_OK;
}

TSK_ReturnStatus ZarnExprScanner_GetKeshPbaValue(const uint8_t* entry, uint32_t type,
                                                 uint64_t* value) {
  if (type != ZARN_EXPR_TYPE_KESH_PBA) {
    return TSK_BAD_PARAM;
  }
  if (entry[1] != ZARN_EXPR_TYPE_KESH_PBA) {
    return TSK_NOT_FOUND;
  }
  *value = Get64(entry + 8);
  return TSK_OK;
}

// Unlike the integer getters this needs the exact type. The count is in bytes, with the NUL for a
// string, but in UUIDs for a UUID array. On TSK_BAD_PARAM the count is left untouched, while the
// pointer is null after any failure.
TSK_ReturnStatus ZarnExprScanner_GetUint8Ptr(const uint8_t* entry, uint32_t type, uint32_t* count,
                                             const uint8_t** ptr) {
  *ptr = nullptr;
  if (type != ZARN_EXPR_TYPE_STRING && type != ZARN_EXPR_TYPE_UINT8_ARRAY &&
      type != ZARN_EXPR_TYPE_UUID_ARRAY) {
    return TSK_BAD_PARAM;
  }
  // Any other entry's u32 field is no payload length.
  if (entry[1] != type) {
    *count = 0;
    return TSK_NOT_FOUND;
  }
  uint32_t field = Get32(entry + 4);
  *count = type == ZARN_EXPR_TYPE_UUID_ARRAY ? field / 16 : field;
  *ptr = entry + 8;
  return TSK_OK;
}

TSK_ReturnStatus ZarnExprScanner_NumElems(const uint8_t*, uint32_t*) { return TSK_NOT_SUPPORTED; }

TSK_ReturnStatus ZarnExprScanner_ElemAt(const uint8_t*, uint32_t, const uint8_t**) {
  return TSK_NOT_SUPPORTED;
}

TSK_ReturnStatus ZarnExprScanner_ElemAtAsType(const uint8_t*, uint32_t, uint32_t, const uint8_t**) {
  return TSK_NOT_SUPPORTED;
}

// Works without a bound: the caller vouches that the buffer holds whole elements from the offset
// on. For other input use the bounded form.
TSK_ReturnStatus ZarnExprScanner_GetArgs(const uint8_t* buffer, uint32_t* offset,
                                         const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TSK_ReturnStatus st = ScanArgs(buffer, false, 0, offset, format, ap);
  va_end(ap);
  return st;
}

// `length` is counted from the start of the buffer, not from the offset, so the same value serves
// a series of calls that carry the offset along.
TSK_ReturnStatus ZarnExprScanner_GetArgsBounded(const uint8_t* buffer, uint32_t length,
                                                uint32_t* offset, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  TSK_ReturnStatus st = ScanArgs(buffer, true, length, offset, format, ap);
  va_end(ap);
  return st;
}
