// Text form of binary expressions: a recursive-descent reader that feeds the
// builder, and a printer that walks the tokenizer. The reader's recursion is
// bounded by the builder's nesting limit, which refuses the 41st level before
// the reader descends into it.
#include "kolm/policy/expr_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kolm/platform/log.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

class TextReader {
 public:
  TextReader(const char* text, uint64_t len, ZarnExprBuilder* b) : text_(text), len_(len), b_(b) {
    error_.offset = 0;
    error_.message[0] = 0;
  }

  // The whole text as one element.
  TSK_ReturnStatus Read() {
    SkipSpace();
    if (pos_ == len_) {
      return Error(pos_, "no expression in the text");
    }
    if (!Element()) {
      return status_;
    }
    SkipSpace();
    if (pos_ != len_) {
      return Error(pos_, "text after the end of the expression");
    }
    return TSK_OK;
  }

  const ZarnExprConvError& error() const { return error_; }

 private:
  TSK_ReturnStatus Error(uint64_t offset, const char* fmt, ...) KOLM_PRINTF(3, 4) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error_.message, sizeof error_.message, fmt, ap);
    va_end(ap);
    error_.offset = offset;
    if (status_ == TSK_OK) {
      status_ = TSK_BAD_PARAM;
    }
    return status_;
  }

  // Whether a builder step went through (or only counted).
  bool Built(TSK_ReturnStatus st, uint64_t offset) {
    if (st == TSK_OK || st == TSK_BUFFER_TOO_SMALL) {
      return true;
    }
    status_ = st;
    if (st == TSK_LIMIT_EXCEEDED) {
      Error(offset, "nesting deeper than %u levels", ZARN_EXPR_MAX_DEPTH);
    } else if (st == TSK_BAD_PARAM) {
      Error(offset, "expression larger than %llu bytes",
            static_cast<unsigned long long>(ZARN_EXPR_MAX_SIZE));
    } else {
      Error(offset, "cannot build the expression: %s", TSK_ReturnStatusToString(st));
    }
    return false;
  }

  void SkipSpace() {
    while (pos_ < len_ && IsSpace(text_[pos_])) {
      pos_++;
    }
  }
  bool At(char c) const { return pos_ < len_ && text_[pos_] == c; }
  bool AtWord(const char* w) const {
    size_t n = strlen(w);
    return len_ - pos_ >= n && memcmp(text_ + pos_, w, n) == 0;
  }

  // A value ends at white space, a ')' or the end of the text.
  bool ValueEnds() {
    if (pos_ == len_ || IsSpace(text_[pos_]) || text_[pos_] == ')') {
      return true;
    }
    Error(pos_, "unexpected character '%c' after a value", text_[pos_]);
    return false;
  }

  bool Digits(uint64_t max, uint64_t* value) {
    uint64_t start = pos_;
    uint64_t v = 0;
    while (pos_ < len_ && IsDigit(text_[pos_])) {
      uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      if (v > (max - d) / 10) {
        Error(start, "number out of range");
        return false;
      }
      v = v * 10 + d;
      pos_++;
    }
    if (pos_ == start) {
      Error(pos_, "digit expected");
      return false;
    }
    *value = v;
    return true;
  }

  bool Element() {
    char c = text_[pos_];
    switch (c) {
      case '(':
        return List();
      case '@':
        return Operator();
      case '"':
        return String();
      case '{':
        return Uuid();
      case '[':
        return UuidArray();
      case '#':
        return Symbol();
      case 'x':
        return Bytes();
      case 'p':
        return Pba();
      case 'i':
        return IpAddress();
      default:
        if (c == '-' || IsDigit(c)) {
          return Number();
        }
        Error(pos_, "unexpected character '%c'", c);
        return false;
    }
  }

  bool List() {
    uint64_t open = pos_++;
    if (!Built(ZarnExprBuilder_OpenList(b_), open)) {
      return false;
    }
    for (;;) {
      SkipSpace();
      if (pos_ == len_) {
        Error(pos_, "')' missing for the '(' at offset %llu",
              static_cast<unsigned long long>(open));
        return false;
      }
      if (At(')')) {
        return Built(ZarnExprBuilder_CloseList(b_), pos_++);
      }
      if (!Element()) {
        return false;
      }
    }
  }

  bool Operator() {
    uint64_t at = pos_++;
    uint64_t id;
    if (!Digits(255, &id)) {
      return false;
    }
    uint32_t arity = ZarnExpr_OperatorArity(static_cast<uint32_t>(id));
    if (arity == 0) {
      Error(at, "unknown operator @%llu", static_cast<unsigned long long>(id));
      return false;
    }
    if (!At('(')) {
      Error(pos_, "'(' expected after @%llu", static_cast<unsigned long long>(id));
      return false;
    }
    pos_++;
    if (!Built(ZarnExprBuilder_AddOperator(b_, static_cast<uint32_t>(id)), at)) {
      return false;
    }
    for (uint32_t i = 0; i < arity; i++) {
      SkipSpace();
      if (pos_ == len_ || At(')')) {
        Error(pos_, "operator @%llu takes %u operands", static_cast<unsigned long long>(id), arity);
        return false;
      }
      if (!Element()) {
        return false;
      }
    }
    SkipSpace();
    if (!At(')')) {
      Error(pos_, "')' expected after the %u operands of @%llu", arity,
            static_cast<unsigned long long>(id));
      return false;
    }
    pos_++;
    return true;
  }

  bool Number() {
    uint64_t start = pos_;
    bool negative = At('-');
    if (negative) {
      pos_++;
    }
    uint64_t v;
    if (!Digits(UINT64_MAX, &v)) {
      return false;
    }
    TSK_ReturnStatus st;
    if (AtWord("ul")) {
      pos_ += 2;
      if (negative) {
        Error(start, "negative u64");
        return false;
      }
      st = ZarnExprBuilder_AddUint64(b_, v);
    } else if (At('l')) {
      pos_++;
      if (v > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
        Error(start, "number out of range for an i64");
        return false;
      }
      st = ZarnExprBuilder_AddInt64(
          b_, negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
    } else if (At('i')) {
      pos_++;
      if (v > (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) {
        Error(start, "number out of range for an i32");
        return false;
      }
      st = ZarnExprBuilder_AddInt32(b_, static_cast<int32_t>(negative ? static_cast<uint32_t>(0 - v)
                                                                      : static_cast<uint32_t>(v)));
    } else {
      if (negative) {
        Error(start, "a negative number takes the suffix i or l");
        return false;
      }
      if (v > UINT32_MAX) {
        Error(start, "number out of range for a u32 (suffix ul for a u64)");
        return false;
      }
      st = ZarnExprBuilder_AddUint32(b_, static_cast<uint32_t>(v));
    }
    return Built(st, start) && ValueEnds();
  }

  bool Symbol() {
    uint64_t start = pos_++;
    uint64_t v;
    return Digits(UINT32_MAX, &v) &&
           Built(ZarnExprBuilder_AddSymbol(b_, static_cast<uint32_t>(v)), start) && ValueEnds();
  }

  bool Pba() {
    uint64_t start = pos_;
    if (!AtWord("pba:")) {
      Error(pos_, "unexpected character 'p'");
      return false;
    }
    pos_ += 4;
    uint64_t v;
    return Digits(UINT64_MAX, &v) && Built(ZarnExprBuilder_AddKeshPba(b_, v), start) && ValueEnds();
  }

  bool IpAddress() {
    uint64_t start = pos_;
    bool v6 = AtWord("ip6:");
    if (!v6 && !AtWord("ip4:")) {
      Error(pos_, "unexpected character 'i'");
      return false;
    }
    pos_ += 4;
    char addr[INET6_ADDRSTRLEN + 1];
    size_t n = 0;
    while (pos_ < len_ &&
           (HexValue(text_[pos_]) >= 0 || text_[pos_] == ':' || text_[pos_] == '.')) {
      if (n + 1 >= sizeof addr) {
        Error(start, "address too long");
        return false;
      }
      addr[n++] = text_[pos_++];
    }
    addr[n] = 0;
    uint8_t bytes[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, addr, bytes) != 1) {
      Error(start + 4, "not an IPv%c address", v6 ? '6' : '4');
      return false;
    }
    TSK_ReturnStatus st =
        v6 ? ZarnExprBuilder_AddIPv6Addr(b_, bytes) : ZarnExprBuilder_AddIPv4Addr(b_, bytes);
    return Built(st, start) && ValueEnds();
  }

  // 32 hex digits in groups 8-4-4-4-12 between braces.
  bool UuidText(ZARNUUID* uuid) {
    uint64_t start = pos_;
    if (len_ - pos_ < 38) {
      Error(start, "UUID expected: {8-4-4-4-12 hex digits}");
      return false;
    }
    uint8_t bytes[16];
    const char* p = text_ + pos_ + 1;
    int out = 0;
    for (int i = 0; i < 36;) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (p[i] != '-') {
          Error(pos_ + 1 + i, "'-' expected in a UUID");
          return false;
        }
        i++;
        continue;
      }
      int hi = HexValue(p[i]);
      int lo = HexValue(p[i + 1]);
      if (hi < 0 || lo < 0) {
        Error(pos_ + 1 + i, "hex digit expected in a UUID");
        return false;
      }
      bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
      i += 2;
    }
    if (p[36] != '}') {
      Error(pos_ + 37, "'}' expected after a UUID");
      return false;
    }
    memcpy(uuid, bytes, 16);
    pos_ += 38;
    return true;
  }

  bool Uuid() {
    uint64_t start = pos_;
    ZARNUUID uuid;
    return UuidText(&uuid) && Built(ZarnExprBuilder_AddUUID(b_, &uuid), start) && ValueEnds();
  }

  bool UuidArray() {
    uint64_t start = pos_++;
    uuids_.clear();
    for (;;) {
      SkipSpace();
      if (pos_ == len_) {
        Error(pos_, "']' missing for the '[' at offset %llu",
              static_cast<unsigned long long>(start));
        return false;
      }
      if (At(']')) {
        pos_++;
        break;
      }
      if (!At('{')) {
        Error(pos_, "UUID expected in a UUID array");
        return false;
      }
      if (uuids_.size() >= ZARN_EXPR_MAX_SIZE / 16) {
        Error(pos_, "UUID array too long");
        return false;
      }
      ZARNUUID uuid;
      if (!UuidText(&uuid)) {
        return false;
      }
      uuids_.push_back(uuid);
    }
    return Built(ZarnExprBuilder_AddUUIDArray(b_, uuids_.data(),
                                              static_cast<uint32_t>(uuids_.size())),
                 start) &&
           ValueEnds();
  }

  bool String() {
    uint64_t start = pos_++;
    uint64_t first = pos_;
    bool escaped = false;
    scratch_.clear();
    for (;;) {
      if (pos_ == len_) {
        Error(pos_, "'\"' missing for the string at offset %llu",
              static_cast<unsigned long long>(start));
        return false;
      }
      char c = text_[pos_];
      if (c == '"') {
        break;
      }
      if (c == 0) {
        Error(pos_, "NUL in a string");
        return false;
      }
      if (c != '\\') {
        if (escaped) {
          scratch_.push_back(c);
        }
        pos_++;
        continue;
      }
      if (!escaped) {
        scratch_.assign(text_ + first, pos_ - first);
        escaped = true;
      }
      if (pos_ + 1 == len_) {
        Error(pos_, "escape at the end of the text");
        return false;
      }
      char e = text_[pos_ + 1];
      switch (e) {
        case '"':
        case '\\':
          scratch_.push_back(e);
          pos_ += 2;
          break;
        case 'n':
          scratch_.push_back('\n');
          pos_ += 2;
          break;
        case 't':
          scratch_.push_back('\t');
          pos_ += 2;
          break;
        case 'x': {
          int hi = len_ - pos_ >= 4 ? HexValue(text_[pos_ + 2]) : -1;
          int lo = len_ - pos_ >= 4 ? HexValue(text_[pos_ + 3]) : -1;
          if (hi < 0 || lo < 0) {
            Error(pos_, "\\x takes two hex digits");
            return false;
          }
          if (hi == 0 && lo == 0) {
            Error(pos_, "NUL in a string");
            return false;
          }
          scratch_.push_back(static_cast<char>(hi << 4 | lo));
          pos_ += 4;
          break;
        }
        default:
          Error(pos_, "unknown escape \\%c", e);
          return false;
      }
    }
    const char* chars = escaped ? scratch_.data() : text_ + first;
    uint64_t n = escaped ? scratch_.size() : pos_ - first;
    pos_++;
    if (n >= UINT32_MAX) {
      Error(start, "string too long");
      return false;
    }
    return Built(ZarnExprBuilder_AddString(b_, chars, static_cast<uint32_t>(n)), start) &&
           ValueEnds();
  }

  bool Bytes() {
    uint64_t start = pos_;
    if (!AtWord("x\"")) {
      Error(pos_, "unexpected character 'x'");
      return false;
    }
    pos_ += 2;
    scratch_.clear();
    for (;;) {
      if (pos_ == len_) {
        Error(pos_, "'\"' missing for the bytes at offset %llu",
              static_cast<unsigned long long>(start));
        return false;
      }
      if (At('"')) {
        pos_++;
        break;
      }
      int hi = HexValue(text_[pos_]);
      int lo = len_ - pos_ >= 2 ? HexValue(text_[pos_ + 1]) : -1;
      if (hi < 0 || lo < 0) {
        Error(hi < 0 ? pos_ : pos_ + 1, "hex digit pair expected in bytes");
        return false;
      }
      scratch_.push_back(static_cast<char>(hi << 4 | lo));
      pos_ += 2;
    }
    if (scratch_.size() >= UINT32_MAX) {
      Error(start, "byte array too long");
      return false;
    }
    return Built(
               ZarnExprBuilder_AddUint8Array(b_, reinterpret_cast<const uint8_t*>(scratch_.data()),
                                             static_cast<uint32_t>(scratch_.size())),
               start) &&
           ValueEnds();
  }

  const char* text_;
  uint64_t len_;
  uint64_t pos_ = 0;
  ZarnExprBuilder* b_;
  TSK_ReturnStatus status_ = TSK_OK;
  ZarnExprConvError error_;
  std::string scratch_;
  std::vector<ZARNUUID> uuids_;
};

void AppendUuid(std::string* out, const uint8_t* p) {
  ZARNUUID uuid;
  memcpy(&uuid, p, 16);
  char text[KOLMUUIDTextBufferSize];
  KOLMUUIDUnparse(uuid, text);
  out->push_back('{');
  out->append(text, KOLMUUIDTextLength);
  out->push_back('}');
}

template <typename T>
void AppendNumber(std::string* out, T v) {
  char text[24];
  auto r = std::to_chars(text, text + sizeof text, v);
  out->append(text, r.ptr);
}

void AppendValue(std::string* out, const ZarnExprToken& token) {
  static const char kHex[] = "0123456789abcdef";
  const uint8_t* p = token.value.ptr;
  switch (token.valueType) {
    case ZARN_EXPR_TYPE_UINT64:
      AppendNumber(out, token.value.u64);
      out->append("ul");
      break;
    case ZARN_EXPR_TYPE_INT64:
      AppendNumber(out, token.value.i64);
      out->push_back('l');
      break;
    case ZARN_EXPR_TYPE_UINT32:
      AppendNumber(out, token.value.u32);
      break;
    case ZARN_EXPR_TYPE_INT32:
      AppendNumber(out, token.value.i32);
      out->push_back('i');
      break;
    case ZARN_EXPR_TYPE_SYMBOL:
      out->push_back('#');
      AppendNumber(out, token.value.u32);
      break;
    case ZARN_EXPR_TYPE_KESH_PBA: {
      uint64_t v;
      memcpy(&v, p, 8);
      out->append("pba:");
      AppendNumber(out, v);
      break;
    }
    case ZARN_EXPR_TYPE_UUID:
      AppendUuid(out, p);
      break;
    case ZARN_EXPR_TYPE_UUID_ARRAY:
      out->push_back('[');
      for (uint32_t i = 0; i < token.length / 16; i++) {
        if (i != 0) {
          out->push_back(' ');
        }
        AppendUuid(out, p + 16 * i);
      }
      out->push_back(']');
      break;
    case ZARN_EXPR_TYPE_STRING:
      out->push_back('"');
      for (uint32_t i = 0; i + 1 < token.length; i++) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
        } else if (c == '\n') {
          out->append("\\n");
        } else if (c == '\t') {
          out->append("\\t");
        } else if (c < 0x20 || c >= 0x7f) {
          out->append("\\x");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
      }
      out->push_back('"');
      break;
    case ZARN_EXPR_TYPE_UINT8_ARRAY:
      out->append("x\"");
      for (uint32_t i = 0; i < token.length; i++) {
        out->push_back(kHex[p[i] >> 4]);
        out->push_back(kHex[p[i] & 15]);
      }
      out->push_back('"');
      break;
    case ZARN_EXPR_TYPE_IPV4:
    case ZARN_EXPR_TYPE_IPV6: {
      bool v6 = token.valueType == ZARN_EXPR_TYPE_IPV6;
      char text[INET6_ADDRSTRLEN];
      // An IPv4 address is the u32 field's bytes as they lie in the entry.
      inet_ntop(v6 ? AF_INET6 : AF_INET, v6 ? p : token.entry + 4, text, sizeof text);
      out->append(v6 ? "ip6:" : "ip4:");
      out->append(text);
      break;
    }
    default:
      out->append("?");
  }
}

// A ListBegin prints nothing: the next token shows whether a list "(" or an
// operator "@id(" opened.
void AppendToken(std::string* out, uint32_t prevType, const ZarnExprToken& token) {
  if (prevType == TokenListBegin && token.type != TokenOperator) {
    out->push_back('(');
  } else if ((prevType == TokenValue || prevType == TokenListEnd) &&
             (token.type == TokenValue || token.type == TokenListBegin)) {
    out->push_back(' ');
  }
  switch (token.type) {
    case TokenOperator:
      out->push_back('@');
      AppendNumber(out, token.opId);
      out->push_back('(');
      break;
    case TokenValue:
      AppendValue(out, token);
      break;
    case TokenListEnd:
      out->push_back(')');
      break;
    default:
      break;
  }
}

TSK_ReturnStatus Refuse(const ZarnExprTokenizer* t, const char* message) {
  ZarnExprConv_LogError(t, TokenUnknown, message);
  return TSK_BAD_PARAM;
}

}  // namespace

TSK_ReturnStatus ZarnExprConv_TextToBin(const char* text, uint64_t textLen, uint8_t* buffer,
                                        uint32_t* length, ZarnExprConvError* error) {
  ZarnExprBuilder b;
  ZarnExprBuilder_Init(&b, buffer, length != nullptr ? *length : 0);
  TextReader reader(text, text != nullptr ? textLen : 0, &b);
  TSK_ReturnStatus st = length != nullptr ? reader.Read() : TSK_BAD_PARAM;
  if (st == TSK_OK) {
    uint32_t size = 0;
    st = ZarnExprBuilder_Finalize(&b, &size);
    if (st == TSK_OK || st == TSK_BUFFER_TOO_SMALL) {
      *length = size;
      return st;
    }
  }
  if (length != nullptr) {
    Log("ZarnExprConv: %s at offset %llu\n", reader.error().message,
        static_cast<unsigned long long>(reader.error().offset));
  }
  if (error != nullptr) {
    *error = reader.error();
  }
  return st;
}

TSK_ReturnStatus ZarnExprConv_TextToBinCB(ZarnExprConvReadFn read, void* ctx, uint8_t* buffer,
                                          uint32_t* length) {
  if (read == nullptr) {
    return TSK_BAD_PARAM;
  }
  std::string text;
  for (;;) {
    const char* piece = nullptr;
    uint32_t n = 0;
    TSK_ReturnStatus st = read(ctx, &piece, &n);
    if (st != TSK_OK) {
      return st;
    }
    if (n == 0) {
      break;
    }
    if (piece == nullptr) {
      return TSK_BAD_PARAM;
    }
    text.append(piece, n);
  }
  return ZarnExprConv_TextToBin(text.data(), text.size(), buffer, length);
}

TSK_ReturnStatus ZarnExprConv_BinToText(const uint8_t* expr, uint32_t length, std::string* text) {
  text->clear();
  if (expr == nullptr || length == 0) {
    Warning("ZarnExprConv: no expression to print\n");
    return TSK_BAD_PARAM;
  }
  ZarnExprTokenizer t;
  ZarnExprTokenizer_Init(expr, length, &t);
  t.reportErrors = 1;
  uint32_t prev = TokenUnknown;
  uint32_t depth = 0;
  bool done = false;  // the top-level element is complete
  for (;;) {
    ZarnExprToken token;
    TSK_ReturnStatus st = ZarnExprTokenizer_GetNextToken(&t, &token);
    if (st != TSK_OK) {
      return st;
    }
    if (token.type == TokenEof) {
      return TSK_OK;
    }
    if (done) {
      return Refuse(&t, "more than one top-level element");
    }
    switch (token.type) {
      case TokenListBegin:
        depth++;
        break;
      case TokenListEnd:
        done = --depth == 0;
        break;
      case TokenOperator:
        // The text of an operator has exactly its operands.
        if (ZarnExpr_DecodeHeader(token.entry).count != ZarnExpr_OperatorArity(token.opId)) {
          return Refuse(&t, "operator with another number of operands than its arity");
        }
        break;
      case TokenValue:
        if (token.valueType == ZARN_EXPR_TYPE_STRING &&
            memchr(token.value.ptr, 0, token.length - 1) != nullptr) {
          return Refuse(&t, "NUL inside a string");
        }
        done = depth == 0;
        break;
    }
    AppendToken(text, prev, token);
    prev = token.type;
  }
}

TSK_ReturnStatus ZarnExprConv_BinToTextCB(const uint8_t* expr, uint32_t length, uint32_t format,
                                          ZarnExprConvGetBufferFn getBuffer,
                                          ZarnExprConvWriteFn write, uint32_t flags, void* ctx) {
  if (format != 1 || flags != 0 || getBuffer == nullptr || write == nullptr) {
    return TSK_BAD_PARAM;
  }
  std::string text;
  TSK_ReturnStatus st = ZarnExprConv_BinToText(expr, length, &text);
  if (st != TSK_OK) {
    return st;
  }
  for (size_t done = 0; done < text.size();) {
    char* piece = getBuffer(ctx);
    if (piece == nullptr) {
      return TSK_NO_MEMORY;
    }
    uint32_t n =
        static_cast<uint32_t>(std::min<size_t>(ZARN_EXPR_CONV_PIECE_SIZE, text.size() - done));
    memcpy(piece, text.data() + done, n);
    st = write(ctx, piece, n);
    if (st != TSK_OK) {
      return st;
    }
    done += n;
  }
  return TSK_OK;
}

char* ZarnExprConv_PrintToken(char* out, uint32_t room, uint32_t prevType,
                              const ZarnExprToken* token) {
  if (out == nullptr || token == nullptr) {
    return nullptr;
  }
  std::string text;
  AppendToken(&text, prevType, *token);
  if (text.size() > room) {
    return nullptr;
  }
  memcpy(out, text.data(), text.size());
  return out + text.size();
}

void ZarnExprConv_LogError(const ZarnExprTokenizer* t, uint32_t expectedType, const char* message) {
  // The report re-reads the expression with reporting on; a failure found
  // there must not report again.
  static thread_local bool reporting = false;
  if (reporting || t == nullptr) {
    return;
  }
  reporting = true;
  ZarnExprTokenizer copy = *t;
  char text[1024];
  text[0] = 0;
  ZarnExprTokenizer_LogError(&copy, expectedType, message, text, sizeof text);
  Log("ZarnExpr: %s (entry at byte %u)\n", text[0] != 0 ? text : (message ? message : ""), t->pos);
  reporting = false;
}
