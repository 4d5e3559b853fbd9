/*
 * Builds ICAP requests as text, sends them over one socket and turns the answer heads into
 * structs. A caller connects, sends OPTIONS to learn the preview size, then sends a file's preview
 * and, while the answer code is 100, its further pieces. Requests that expect an answer go through
 * Exchange, which installs a fresh ICAPResponseReader, writes the gathered bytes and waits on the
 * reader's baton while the read handlers collect and parse the head. Between calls the client
 * keeps the size, the bytes sent and whether the body is still open, so pieces must come in file
 * order after a preview answered with 100. Connecting or closing resets the connection and
 * exchange flags.
 */
#include "kolm/volume/icap_client.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket.h"

// The answer heads are parsed by hand: the HTTP parsers at hand take only an
// "HTTP/" version on the status line, and the field rule here is our own (the
// name ends at the first ":" or blank, the value keeps what follows it).

namespace {

constexpr const char* kUserAgent = "KOLM-ICAP-CLIENT";
constexpr uint32_t kConnectTimeoutMs = 30000;
constexpr char kHeadEnd[] = "\r\n\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// A whole decimal number after optional blanks and sign; false otherwise or
// beyond 32 bits.
bool ParseDecimal(std::string_view s, int64_t* value) {
  // A header value still has the blank after its colon, so " 1024" must parse as 1024. Callers
  // that want a bare number compare the text with its trimmed form themselves.
  s = TrimBlanks(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Ten digits are at most 9999999999, which fits int64_t, so the loop below cannot overflow
  // before the range check. A lone sign leaves an empty text and fails here.
  if (s.empty() || s.size() > 10) {
    return false;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  // The limit applies to the magnitude before the sign is put back, so -2147483647 is the lowest
  // value accepted.
  if (v > INT32_MAX) {
    return false;
  }
  *value = negative ? -v : v;
  return true;
}

// Calls `field` for each line after the first, split at its first ":" or
// blank; the status code from the first line's second field. False when that
// field is missing or not a number.
template <typename F>
bool SplitHead(const char* head, size_t len, int64_t* code, F field) {
  std::string_view rest(head, len);
  bool first = true;
  bool haveCode = false;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // A last line without CRLF is still handled: it takes the rest of the text and leaves nothing
    // for another round.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (first) {
      first = false;
      // From "ICAP/1.0 200 OK" the text after the first space is "200 OK", and the cut at the next
      // space leaves "200". The version in front is not checked. Extra spaces before the code are
      // skipped.
      size_t b = line.find(' ');
      if (b == std::string_view::npos) {
        return false;
      }
      std::string_view second = line.substr(b + 1);
      while (!second.empty() && second.front() == ' ') {
        second.remove_prefix(1);
      }
      second = second.substr(0, second.find(' '));
      // ParseDecimal accepts a minus sign, so a negative code has to be ruled out here. Failing on
      // the first line means that no field callback has run yet.
      haveCode = !second.empty() && ParseDecimal(second, code) && *code >= 0;
      if (!haveCode) {
        return false;
      }
      continue;
    }
    // The head is passed with its closing empty line, which holds no field.
    if (line.empty()) {
      continue;
    }
    // "Preview: 1024" gives the name "Preview" and the value " 1024". A line that starts with a
    // blank gives an empty name, which matches none of the names the parsers look for.
    size_t sep = line.find_first_of(": \t");
    if (sep == std::string_view::npos) {
      field(line, std::string_view());
    } else {
      field(line.substr(0, sep), line.substr(sep + 1));
    }
  }
  return haveCode;
}

// The bytes are compared as unsigned char, since a signed char would make 0x80 and above negative
// and so count UTF-8 text as control bytes. Callers use this to keep CR and LF out of text that
// goes into a request unencoded, where they would end the header line.
bool HasControlByte(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- configuration ----

TSK_ReturnStatus ICAPServerConfig_FromSettings(const KOLMSettings& settings,
                                               ICAPServerConfig* config) {
  // The settings are gathered in a local copy, so the caller's config keeps its old values when
  // one of them is refused.
  ICAPServerConfig c;
  c.host = settings.GetString(kICAPServerAddressSetting, c.host);
  c.service = settings.GetString(kICAPServiceNameSetting, c.service);
  std::string port;
  if (settings.GetString(kICAPServerPortSetting, &port)) {
    int64_t v = 0;
    // ParseDecimal tolerates blanks around the number, so the last comparison is what refuses "
    // 1344".
    if (!ParseDecimal(port, &v) || v < 1 || v > 65535 || TrimBlanks(port) != port) {
      Warning("ICAPCLI: %s '%s' is not a port.\n", kICAPServerPortSetting, port.c_str());
      return TSK_BAD_PARAM;
    }
    c.port = static_cast<uint16_t>(v);
  }
  auto bad = [](const std::string& s, bool address) {
    return s.empty() || HasControlByte(s) || s.find_first_of(" \t") != std::string::npos ||
           (address && s.find('/') != std::string::npos);
  };
  if (bad(c.host, true) || bad(c.service, false)) {
    Warning("ICAPCLI: %s '%s' or %s '%s' is not usable.\n", kICAPServerAddressSetting,
            c.host.c_str(), kICAPServiceNameSetting, c.service.c_str());
    return TSK_BAD_PARAM;
  }
  *config = std::move(c);
  return TSK_OK;
}

TSK_ReturnStatus ICAPConnections_FromSettings(const KOLMSettings& settings, uint32_t* connections) {
  std::string text;
  if (!settings.GetString(kICAPConnectionsSetting, &text)) {
    *connections = kICAPDefaultConnections;
    return TSK_OK;
  }
  int64_t v = 0;
  // The lower bound refuses 0, and it runs before the comparison with the unsigned maximum, so a
  // negative number never reaches that.
  if (!ParseDecimal(text, &v) || v < 1 || v > kICAPMaxConnections || TrimBlanks(text) != text) {
    Warning("ICAPCLI: %s '%s' is not a number from 1 to %u.\n", kICAPConnectionsSetting,
            text.c_str(), kICAPMaxConnections);
    return TSK_BAD_PARAM;
  }
  *connections = static_cast<uint32_t>(v);
  return TSK_OK;
}

// ---- parsers ----

uint32_t ICAPChunkSize(const ICAPOptionsResponse& options) {
  return options.preview > 0 ? static_cast<uint32_t>(options.preview) : kICAPNoPreviewChunk;
}

TSK_ReturnStatus ICAPRespModVerdict(const ICAPRespModResponse& response, bool* infected) {
  // The infection header is looked at before the code, so an answer of, say, 403 that names an
  // infection still counts as infected. Trimming matters because the stored value keeps the blank
  // after the colon: a header with nothing but that blank names no infection.
  if (!TrimBlanks(response.xInfectionFound).empty()) {
    *infected = true;
    return TSK_OK;
  }
  if (response.statusCode == 204 || response.statusCode == 200) {
    *infected = false;
    return TSK_OK;
  }
  // The caller's flag is left unwritten on this path, so it must not be read after a failure.
  Warning("ICAPCLI: RESPMOD Response Received = %d.\n", response.statusCode);
  return TSK_FAILURE;
}

TSK_ReturnStatus ICAPParseOptionsHead(const char* head, size_t len, ICAPOptionsResponse* out) {
  int64_t code = 0;
  ICAPOptionsResponse r;
  bool havePreview = false;
  int64_t preview = 0;
  // Values are stored as they stand, with their leading blank; only the two numbers are parsed.
  // When a header is repeated, the later line wins.
  const bool ok = SplitHead(head, len, &code, [&](std::string_view name, std::string_view value) {
    int64_t n = 0;
    if (name == "Service") {
      r.service = value;
    } else if (name == "Service-ID") {
      r.serviceId = value;
    } else if (name == "Methods") {
      r.methods = value;
    } else if (name == "ISTag") {
      r.isTag = value;
    } else if (name == "Connection") {
      r.connection = value;
    } else if (name == "Allow") {
      r.allow = value;
    } else if (name == "Encapsulated") {
      r.encapsulated = value;
    } else if (name == "X-Allow-Out") {
      r.xAllowOut = value;
    } else if (name == "X-Definition-Info") {
      r.xDefinitionInfo = value;
    } else if (name == "Preview") {
      havePreview = ParseDecimal(value, &preview);
    } else if (name == "Options-TTL") {
      r.optionsTTL = ParseDecimal(value, &n) ? static_cast<int32_t>(n) : 0;
    }
  });
  if (!ok) {
    Warning("ICAPCLI: Options Response without a status code.\n");
    return TSK_FAILURE;
  }
  // The code may be as large as INT32_MAX, so it is clamped to 65535 to keep a number like 65736
  // from wrapping round to 200. It is stored before the check for 200, so the caller can read the
  // refusing code although the other fields stay untouched.
  out->statusCode = static_cast<uint16_t>(code > UINT16_MAX ? UINT16_MAX : code);
  if (code != 200) {
    Warning("ICAPCLI: Options Response Received = %d.\n", static_cast<int>(code));
    return TSK_FAILURE;
  }
  // A missing, unreadable or negative preview becomes 0, and ICAPChunkSize then falls back to
  // kICAPNoPreviewChunk.
  if (!havePreview || preview < 0) {
    preview = 0;
  } else if (preview > kICAPMaxPiece) {
    // Chunk-size lines are short; the server decides on less.
    Log("ICAPCLI: Preview of %" PRId64 " bytes capped at %u.\n", preview, kICAPMaxPiece);
    preview = kICAPMaxPiece;
  }
  r.statusCode = out->statusCode;
  r.preview = static_cast<int32_t>(preview);
  *out = std::move(r);
  return TSK_OK;
}

TSK_ReturnStatus ICAPParseRespModHead(const char* head, size_t len, ICAPRespModResponse* out) {
  int64_t code = 0;
  // Starting from the values already present keeps a header of an earlier answer when this head
  // does not repeat it.
  ICAPRespModResponse r = *out;
  const bool ok = SplitHead(head, len, &code, [&](std::string_view name, std::string_view value) {
    if (name == "Server") {
      r.server = value;
    } else if (name == "X-Virus-ID") {
      r.xVirusId = value;
    } else if (name == "ISTag") {
      r.isTag = value;
    } else if (name == "X-Infection-Found") {
      r.xInfectionFound = value;
    } else if (name == "Connection") {
      r.connection = value;
    }
  });
  if (!ok) {
    // Clearing the code keeps a 100 from an earlier answer from being taken for this one.
    out->statusCode = 0;
    Warning("ICAPCLI: RESPMOD Response without a status code.\n");
    return TSK_FAILURE;
  }
  // An interim answer leaves without storing r, so headers that came with a 100 are dropped.
  if (code == 100) {
    out->statusCode = 100;
    return TSK_OK;
  }
  r.statusCode = static_cast<int32_t>(code);
  *out = std::move(r);
  return TSK_OK;
}

// For example "a b%.txt" becomes "a%20b%25.txt". Encoding "%" itself keeps the result unambiguous,
// and the encoded CR and LF cannot break the header.
std::string ICAPEncodeFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up, as the index into kHex
  // needs: 0xC3 gives "%C3".
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- the read handlers ----

ICAPResponseReader::ICAPResponseReader(ParseFn parse, bool logReadError)
    : parse_(std::move(parse)),
      logReadError_(logReadError),
      buffer_(new char[kICAPRecvBufferSize]) {}

// Until the outcome is known, new bytes are placed behind those already received, so the head
// grows in one contiguous block. Afterwards the start of the buffer is reused; that is harmless to
// the answer because the parsers have copied what they keep into strings.
void ICAPResponseReader::GetBuffer(void** buffer, size_t* length) {
  if (Done() || received_ >= kICAPRecvBufferSize) {
    // What follows the head (an answer's body) is read and dropped.
    *buffer = buffer_.get();
    offered_ = kICAPRecvBufferSize;
  } else {
    *buffer = buffer_.get() + received_;
    offered_ = kICAPRecvBufferSize - received_;
  }
  *length = offered_;
}

void ICAPResponseReader::DataAvailable(size_t bytes) {
  // Once the outcome is set, later bytes must neither move received_ nor lead to a second parse.
  if (Done()) {
    return;
  }
  // The count is limited to what was offered and to the room left, so received_ never passes the
  // buffer's end.
  bytes = std::min(bytes, std::min(offered_, kICAPRecvBufferSize - received_));
  // The end mark may be split between two reads, so the search goes back three bytes. With 100
  // bytes held and "\r\n\r" at their end, it starts at 97 and finds the mark when "\n" arrives.
  const size_t from = received_ >= 3 ? received_ - 3 : 0;
  received_ += bytes;
  std::string_view seen(buffer_.get(), received_);
  const size_t end = seen.find(kHeadEnd, from);
  if (end != std::string_view::npos) {
    // The count is raised before Finish, whose release store makes it visible to the waiter that
    // has seen Done().
    parses_++;
    Finish(parse_(buffer_.get(), end + 4));
    return;
  }
  // This comes after the search, so a head of exactly 1024 bytes with its end mark is still
  // parsed.
  if (received_ == kICAPRecvBufferSize) {
    Warning("ICAPCLI: Response head longer than %zu bytes.\n", kICAPRecvBufferSize);
    Finish(TSK_FAILURE);
  }
}

void ICAPResponseReader::ReadError(TSK_ReturnStatus status) {
  // Set even when the outcome is already known: a server that closes after its answer leaves the
  // result intact, but Exchange must learn that the connection cannot serve another request.
  readEnded_.store(true, std::memory_order_release);
  if (Done()) {
    return;
  }
  // The end of the stream comes as TSK_RETRY; it is no reason to retry here.
  if (status == TSK_RETRY || status == TSK_OK) {
    status = TSK_CLOSED;
  }
  if (logReadError_) {
    Warning("ICAPCLI: ReadError : status = %s\n", TSK_ReturnStatusToString(status));
  }
  Finish(status);
}

// The order matters: the result is written first, the release store publishes it, and the post
// wakes the waiter last. Callers check Done() beforehand, so one reader finishes at most once.
void ICAPResponseReader::Finish(TSK_ReturnStatus result) {
  result_ = result;
  done_.store(true, std::memory_order_release);
  baton_.Post();
}

// ---- the client ----

ICAPClient::ICAPClient(ICAPServerConfig config, uint32_t waits)
    : config_(std::move(config)), waits_(waits) {}

ICAPClient::~ICAPClient() { ICAPSocketClose(); }

TSK_ReturnStatus ICAPClient::ICAPSocketConnect() {
  // Closing first also clears reading_ and broken_, so the new socket begins with StartReading and
  // not with a resume.
  ICAPSocketClose();
  auto sock = std::make_unique<KOLMSocket>();
  const TSK_ReturnStatus status =
      sock->Connect(KOLMFiber_GetManagerIndex(), config_.host, config_.port, kConnectTimeoutMs);
  if (status != TSK_OK) {
    Warning("ICAPCLI: Socket creation at %s:%d failed with status %s.\n", config_.host.c_str(),
            config_.port, TSK_ReturnStatusToString(status));
    // The failed socket never reaches sock_, which stays null, so later requests return
    // TSK_NOT_CONNECTED.
    sock->Exit();
    return status;
  }
  sock_ = std::move(sock);
  return TSK_OK;
}

TSK_ReturnStatus ICAPClient::ICAPSocketClose() {
  if (sock_ != nullptr) {
    // The handlers are detached before the socket is shut down and released.
    sock_->SetReadCB(nullptr, nullptr, nullptr);
    sock_->StopWriting();
    sock_->Exit();
    sock_.reset();
  }
  reading_ = false;
  broken_ = false;
  exchangeOpen_ = false;
  return TSK_OK;
}

// Joins the pieces in order in out_ and sends them with one WriteSync. The caller must have
// checked that sock_ is set.
TSK_ReturnStatus ICAPClient::WritePieces(const Piece* pieces, size_t count) {
  // One send per request: a chunk's size line, bytes and CRLF apart cost
  // three loop round trips and three segments.
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    total += pieces[i].length;
  }
  if (total == 0) {
    return TSK_OK;
  }
  out_.resize(total);
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    // An empty piece may come with a null pointer, which memcpy must not be given.
    if (pieces[i].length != 0) {
      memcpy(out_.data() + at, pieces[i].data, pieces[i].length);
      at += pieces[i].length;
    }
  }
  const TSK_ReturnStatus status = sock_->WriteSync(out_.data(), total);
  if (status != TSK_OK) {
    Warning("ICAPCLI: Write failed: %s\n", TSK_ReturnStatusToString(status));
  }
  return status;
}

// Runs one request to its outcome: handlers in place, reading on, request written, answer awaited,
// reading paused. The result is the parser's status, the read error, the write error, or
// TSK_FAILURE after the waits run out.
TSK_ReturnStatus ICAPClient::Exchange(const Piece* pieces, size_t count,
                                      ICAPResponseReader::ParseFn parse, bool logReadError,
                                      const char* timeoutLine) {
  if (sock_ == nullptr || broken_) {
    Warning("ICAPCLI: No connection for a request.\n");
    return TSK_NOT_CONNECTED;
  }
  // Shared with the handlers, which may outlive this call on the loop thread.
  auto reader = std::make_shared<ICAPResponseReader>(std::move(parse), logReadError);
  // The handlers go in and reading starts before the write, so an answer that arrives while the
  // request is still being sent is not missed.
  sock_->SetReadCB([reader](void** b, size_t* l) { reader->GetBuffer(b, l); },
                   [reader](size_t n) { reader->DataAvailable(n); },
                   [reader](TSK_ReturnStatus s) { reader->ReadError(s); });
  // A stopped socket reads no more, so requests after the first resume it.
  if (reading_) {
    sock_->ResumeReading();
  } else {
    reading_ = true;
    sock_->StartReading();
  }
  TSK_ReturnStatus result = WritePieces(pieces, count);
  // A parsed head outranks the write error, because it tells why the server stopped taking data.
  // If reading merely ended, Parses() is 0 and the write error stands.
  if (result != TSK_OK && reader->Done() && reader->Parses() == 1) {
    // The server answered early (a refusal) and closed before taking all.
    result = reader->Result();
  } else if (result == TSK_OK) {
    // Done() decides, not the wake-up. Finish sets the flag before it posts, so a post wiped out
    // by Reset is still noticed by the loop's test, and one that comes after Reset ends the next
    // wait. With the defaults this is 30 waits of 1000 ms.
    for (uint32_t i = 0; i < waits_ && !reader->Done(); i++) {
      reader->baton().WaitForMSec(kICAPWaitMs);
      reader->baton().Reset();
    }
    if (reader->Done()) {
      result = reader->Result();
    } else {
      Warning("%s", timeoutLine);
      result = TSK_FAILURE;
    }
  }
  sock_->PauseReading();
  sock_->SetReadCB(nullptr, nullptr, nullptr);
  // Reading never resumes after the end of the stream or an error.
  broken_ = broken_ || reader->ReadEnded();
  return result;
}

// The parser writes straight into the caller's struct from the read handler, so the struct must
// stay in place and be read after this returns.
TSK_ReturnStatus ICAPClient::SendOptionsRequest(ICAPOptionsResponse* out) {
  std::string request = "OPTIONS icap://" + config_.host + ":" + std::to_string(config_.port) +
                        "/" + config_.service + " ICAP/1.0\r\nHost: " + config_.host +
                        "\r\nUser-Agent: " + kUserAgent + "\r\n\r\n";
  const Piece pieces[] = {{request.data(), request.size()}};
  return Exchange(
      pieces, 1,
      [out](const char* head, size_t len) {
        const TSK_ReturnStatus status = ICAPParseOptionsHead(head, len, out);
        Log("ICAPCLI: ReadData : Response is complete. status = %s.\n",
            TSK_ReturnStatusToString(status));
        return status;
      },
      true, "ICAPCLI: Options Request Timed out.\n");
}

// parsedLine is used as a format string and must take exactly one %lu, which is why the code is
// cast to unsigned long.
TSK_ReturnStatus ICAPClient::ParseRespMod(const char* head, size_t len, ICAPRespModResponse* out,
                                          const char* parsedLine) {
  const TSK_ReturnStatus status = ICAPParseRespModHead(head, len, out);
  if (status == TSK_OK) {
    Log(parsedLine, static_cast<unsigned long>(out->statusCode));
  }
  return status;
}

TSK_ReturnStatus ICAPClient::SendResponseModPreviewRequest(
    const uint8_t* data, uint64_t previewSize, uint64_t previewLen, const std::string& fileName,
    uint64_t fileSize, const std::string& lastModified, ICAPRespModResponse* out) {
  // The limit on previewSize also bounds previewLen, so the size line needs at most five hex
  // digits. lastModified goes into the header unencoded, hence its check for control bytes; the
  // file name is encoded instead.
  if (previewLen > previewSize || previewLen > fileSize || previewSize > kICAPMaxPiece ||
      HasControlByte(lastModified) || (previewLen > 0 && data == nullptr)) {
    Warning("ICAPCLI: RESPMOD preview of %" PRIu64 " of %" PRIu64 " bytes (preview %" PRIu64
            ") refused.\n",
            previewLen, fileSize, previewSize);
    return TSK_BAD_PARAM;
  }
  // A new file drops any exchange still open, so its pieces cannot continue after this call fails.
  exchangeOpen_ = false;
  char now[128];
  KOLMTimeToStr(KOLMGetTimeSec() * 1000000000ull, now, sizeof now);

  // The scanned file is presented as the body of an HTTP answer. Encapsulated gives offsets from
  // the end of the ICAP head, so the body starts at the length of this text, its empty line
  // included.
  const std::string http = std::string("HTTP/1.1 200 OK\r\nDate: ") + now +
                           "\r\nLast-Modified: " + lastModified +
                           "\r\nContent-Length: " + std::to_string(fileSize) + "\r\n\r\n";
  // Built whole: a long name is sent whole, and encoded it cannot end the
  // header.
  const std::string head =
      "RESPMOD icap://" + config_.host + ":" + std::to_string(config_.port) + "/" +
      config_.service + " ICAP/1.0\r\nHost: " + config_.host + "\r\nUser-Agent: " + kUserAgent +
      "\r\nAllow: 204\r\nPreview: " + std::to_string(previewLen) +
      "\r\nX-Scan-File-Name: " + ICAPEncodeFileName(fileName) +
      "\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n";
  char sizeLine[16];
  // Chunk sizes are hexadecimal: a preview of 1024 bytes is announced as "400".
  snprintf(sizeLine, sizeof sizeLine, "%" PRIx64 "\r\n", previewLen);
  // The zero-length chunk ends the preview; "ieof" says the file ends with it.
  const bool whole = previewLen == fileSize;
  // The leading CRLF closes the data chunk before the zero-length chunk starts; with an empty
  // preview there is no data chunk to close, so emptyEnd goes without it.
  const char* end = whole ? "\r\n0; ieof\r\n\r\n" : "\r\n0\r\n\r\n";
  const Piece withData[] = {{head.data(), head.size()},
                            {http.data(), http.size()},
                            {sizeLine, strlen(sizeLine)},
                            {data, previewLen},
                            {end, strlen(end)}};
  // An empty preview is the zero-length chunk alone.
  const char* emptyEnd = whole ? "0; ieof\r\n\r\n" : "0\r\n\r\n";
  const Piece empty[] = {
      {head.data(), head.size()}, {http.data(), http.size()}, {emptyEnd, strlen(emptyEnd)}};

  // The counters are set before the request is sent, so the following pieces are measured from the
  // end of the preview. When the preview held the whole file, no piece may follow and the exchange
  // starts out closed.
  fileSize_ = fileSize;
  sent_ = previewLen;
  exchangeOpen_ = !whole;
  auto parse = [this, out](const char* h, size_t len) {
    return ParseRespMod(h, len, out, "ICAPCLI: RESPMOD parsed. RESPONSE code: %lu.\n");
  };
  const TSK_ReturnStatus status =
      previewLen > 0 ? Exchange(withData, 5, parse, false, "ICAPCLI: RESPMOD Request Timed out.\n")
                     : Exchange(empty, 3, parse, false, "ICAPCLI: RESPMOD Request Timed out.\n");
  // Pieces may follow only after a 100. The status is tested first because after a timeout the
  // struct may still hold the code of an earlier answer.
  if (status != TSK_OK || out->statusCode != 100) {
    exchangeOpen_ = false;
  }
  return status;
}

TSK_ReturnStatus ICAPClient::SendDataChunks(uint32_t chunkSize, uint32_t chunkLen,
                                            const uint8_t* data, ICAPRespModResponse* out) {
  if (sock_ == nullptr) {
    return TSK_NOT_CONNECTED;
  }
  if (!exchangeOpen_) {
    // With everything sent, another 100 asks for data that does not exist. This is reported as a
    // failure of the exchange, apart from a caller's mistake in the order of calls.
    if (sent_ >= fileSize_ && out->statusCode == 100) {
      Warning("ICAPCLI: RESPMOD continue after the whole file was sent.\n");
      return TSK_FAILURE;
    }
    Warning("ICAPCLI: RESPMOD chunk without an open exchange.\n");
    return TSK_BAD_PARAM;
  }
  // sent_ never exceeds fileSize_, since the preview and each piece are checked against what is
  // left, so the subtraction cannot wrap.
  if (chunkLen > chunkSize || chunkSize > kICAPMaxPiece || chunkLen > fileSize_ - sent_ ||
      (chunkLen > 0 && data == nullptr)) {
    Warning("ICAPCLI: RESPMOD chunk of %u bytes (piece %u, %" PRIu64 " left) refused.\n", chunkLen,
            chunkSize, fileSize_ - sent_);
    return TSK_BAD_PARAM;
  }
  char sizeLine[16];
  snprintf(sizeLine, sizeof sizeLine, "%x\r\n", chunkLen);
  sent_ += chunkLen;
  // For 150000 bytes without a preview and pieces of 65536, two full pieces bring sent_ to 131072
  // and the third, of 18928, is short and so the last. For a file of 131072 bytes the second piece
  // is full but reaches the end, and is the last as well.
  const bool last = chunkLen < chunkSize || sent_ == fileSize_;
  if (!last) {
    const Piece pieces[] = {{sizeLine, strlen(sizeLine)}, {data, chunkLen}, {"\r\n", 2}};
    const TSK_ReturnStatus status = WritePieces(pieces, 3);
    if (status != TSK_OK) {
      // After a failed write the server may hold part of a chunk, so the body cannot be continued.
      exchangeOpen_ = false;
    }
    return status;
  }
  // The body ends with this piece whatever the answer is, so the exchange is closed before the
  // request goes out.
  exchangeOpen_ = false;
  auto parse = [this, out](const char* h, size_t len) {
    return ParseRespMod(h, len, out, "ICAPCLI: RESPMOD parsed. RESPONSE code: %lu\n");
  };
  // A full last piece still gets the zero-length chunk; an empty one is it.
  const Piece withData[] = {{sizeLine, strlen(sizeLine)}, {data, chunkLen}, {"\r\n0\r\n\r\n", 7}};
  const Piece empty[] = {{"0\r\n\r\n", 5}};
  return chunkLen > 0 ? Exchange(withData, 3, parse, false, "ICAPCLI: RESPMOD Request Timed out.\n")
                      : Exchange(empty, 1, parse, false, "ICAPCLI: RESPMOD Request Timed out.\n");
}
