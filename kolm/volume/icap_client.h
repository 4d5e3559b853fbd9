// ICAPClient: the anti-virus scanner's side of an ICAP exchange (RFC 3507)
// over one plain TCP connection: an OPTIONS request learns the server's
// preview size, a RESPMOD request carries the first piece of a file as a
// preview and the later pieces follow as chunks while the server answers 100.
// Each request waits for its answer head in a 1024-byte buffer for a fixed
// number of one-second waits. One fiber uses a client at a time; the read
// handlers run on the connection's manager and hand their result over
// through ICAPResponseReader. Messages start with "ICAPCLI: ".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/status.h"

class KOLMSettings;
class KOLMSocket;

// The process settings that place the ICAP server.
inline constexpr const char* kICAPServerAddressSetting = "icapServerAddress";
inline constexpr const char* kICAPServerPortSetting = "icapServerPort";
inline constexpr const char* kICAPServiceNameSetting = "icapServiceName";
// How many files a scan sends to the ICAP server at once, each on a
// connection of its own.
inline constexpr const char* kICAPConnectionsSetting = "icapConnections";
inline constexpr uint32_t kICAPDefaultConnections = 4;
inline constexpr uint32_t kICAPMaxConnections = 64;

// Where the ICAP server is.
struct ICAPServerConfig {
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr uint16_t kDefaultPort = 1344;
  static constexpr const char* kDefaultService = "avscan";

  std::string host = kDefaultHost;  // numeric address
  uint16_t port = kDefaultPort;
  std::string service = kDefaultService;  // the path of the ICAP URI
};

// The configuration the settings name, defaults for those not set.
// TSK_BAD_PARAM (logged) for a port that is not a number from 1 to 65535, or
// an address or service that is empty or holds a blank, "/" in the address,
// or a control byte.
TSK_ReturnStatus ICAPServerConfig_FromSettings(const KOLMSettings& settings,
                                               ICAPServerConfig* config);
// The setting icapConnections, kICAPDefaultConnections when not set;
// TSK_BAD_PARAM (logged) for anything but a number from 1 to
// kICAPMaxConnections.
TSK_ReturnStatus ICAPConnections_FromSettings(const KOLMSettings& settings, uint32_t* connections);

// An OPTIONS answer. Texts keep the blank after the header's colon.
struct ICAPOptionsResponse {
  uint16_t statusCode = 0;
  std::string methods;
  std::string service;
  std::string serviceId;
  std::string isTag;
  int32_t optionsTTL = 0;
  // Bytes the server wants before it decides: 0 when it announces none (or a
  // negative or unreadable number), at most kICAPMaxPiece.
  int32_t preview = 0;
  std::string allow;
  std::string encapsulated;
  std::string xDefinitionInfo;
  std::string xAllowOut;
  std::string connection;
};

// A RESPMOD answer; one object takes every answer of one file, later values
// overwriting earlier ones (a 100 sets only the code).
struct ICAPRespModResponse {
  int32_t statusCode = 0;
  std::string server;
  std::string connection;
  std::string isTag;
  std::string xVirusId;
  std::string xInfectionFound;
};

// The longest piece (preview or chunk): chunk-size lines have at most 5 hex
// digits.
inline constexpr uint32_t kICAPMaxPiece = (1u << 20) - 1;
// The piece size of the chunks after a preview of 0 (none announced).
inline constexpr uint32_t kICAPNoPreviewChunk = 64u * 1024;
// Room for an answer head, "\r\n\r\n" included.
inline constexpr size_t kICAPRecvBufferSize = 1024;
inline constexpr uint32_t kICAPDefaultWaits = 30;
inline constexpr unsigned kICAPWaitMs = 1000;

// The piece size of the chunks that follow the preview of an OPTIONS answer.
uint32_t ICAPChunkSize(const ICAPOptionsResponse& options);

// The verdict of a final RESPMOD answer: infected when X-Infection-Found has
// more than blanks; clean after a 204, or a 200 without an infection; any
// other code fails (logged with the code) and judges nothing.
TSK_ReturnStatus ICAPRespModVerdict(const ICAPRespModResponse& response, bool* infected);

// Parsers of one answer head: `len` bytes up to and including the first empty
// line. A first line without a numeric second field fails; so does an
// OPTIONS answer other than 200. A RESPMOD head of any code is TSK_OK.
TSK_ReturnStatus ICAPParseOptionsHead(const char* head, size_t len, ICAPOptionsResponse* out);
TSK_ReturnStatus ICAPParseRespModHead(const char* head, size_t len, ICAPRespModResponse* out);

// "%XX" for every byte below 0x21 or above 0x7e and for "%", so that a name
// is one header value of visible characters.
std::string ICAPEncodeFileName(const std::string& name);

// The answer side of one request: the receive buffer and the work of the
// three read handlers. The head is parsed once, when "\r\n\r\n" has arrived;
// a head that fills the buffer without it fails at once. After the outcome
// the buffer takes (and drops) whatever follows. The handlers run on one
// thread at a time; Done, Result and the baton are for the waiter.
class ICAPResponseReader {
 public:
  using ParseFn = std::function<TSK_ReturnStatus(const char* head, size_t len)>;

  ICAPResponseReader(ParseFn parse, bool logReadError);
  ICAPResponseReader(const ICAPResponseReader&) = delete;
  ICAPResponseReader& operator=(const ICAPResponseReader&) = delete;

  // The three read handlers.
  void GetBuffer(void** buffer, size_t* length);
  void DataAvailable(size_t bytes);
  void ReadError(TSK_ReturnStatus status);

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // REQUIRES: Done().
  TSK_ReturnStatus Result() const { return result_; }
  KOLMBaton& baton() { return baton_; }
  size_t Received() const { return received_; }
  // How often the head was parsed (0 or 1).
  int Parses() const { return parses_; }
  // The connection's reading has ended (end of stream or error).
  bool ReadEnded() const { return readEnded_.load(std::memory_order_acquire); }

 private:
  void Finish(TSK_ReturnStatus result);

  ParseFn parse_;
  const bool logReadError_;
  std::unique_ptr<char[]> buffer_;
  size_t received_ = 0;
  size_t offered_ = 0;  // length of the last buffer handed out
  int parses_ = 0;
  TSK_ReturnStatus result_ = TSK_OK;
  std::atomic<bool> done_{false};
  std::atomic<bool> readEnded_{false};
  KOLMBaton baton_;
};

class ICAPClient {
 public:
  // `waits`: one-second waits for an answer before a request times out.
  explicit ICAPClient(ICAPServerConfig config, uint32_t waits = kICAPDefaultWaits);
  // Closes the connection.
  ~ICAPClient();
  ICAPClient(const ICAPClient&) = delete;
  ICAPClient& operator=(const ICAPClient&) = delete;

  // A new TCP connection (any earlier one closed first), connected within
  // 30 s on the caller's manager.
  // REQUIRES: called on a fiber.
  TSK_ReturnStatus ICAPSocketConnect();
  // Stops writing and closes the connection; TSK_OK also without one.
  TSK_ReturnStatus ICAPSocketClose();

  TSK_ReturnStatus SendOptionsRequest(ICAPOptionsResponse* out);
  // Starts the RESPMOD exchange of one file of `fileSize` bytes with its first
  // `previewLen` bytes. previewSize is the preview the server announced
  // (options.preview, 0 for none). The preview ends with "0; ieof" when it
  // holds the whole file. TSK_BAD_PARAM for previewLen above previewSize or
  // fileSize, previewSize above kICAPMaxPiece, or a control byte in
  // lastModified.
  TSK_ReturnStatus SendResponseModPreviewRequest(const uint8_t* data, uint64_t previewSize,
                                                 uint64_t previewLen, const std::string& fileName,
                                                 uint64_t fileSize, const std::string& lastModified,
                                                 ICAPRespModResponse* out);
  // The next piece after an answer of 100: chunkSize is the full piece size
  // (ICAPChunkSize of the options), chunkLen the bytes in this one. A piece
  // that is shorter than chunkSize or reaches the file's end is the last: the
  // zero-length chunk follows and the final answer is awaited in `out`;
  // before that nothing is awaited and `out` stays at 100. A 100 after the
  // whole file was sent fails (logged). TSK_BAD_PARAM for chunkLen above
  // chunkSize or past the file's end, chunkSize above kICAPMaxPiece, or no
  // exchange open.
  TSK_ReturnStatus SendDataChunks(uint32_t chunkSize, uint32_t chunkLen, const uint8_t* data,
                                  ICAPRespModResponse* out);

  const ICAPServerConfig& config() const { return config_; }
  uint32_t waits() const { return waits_; }

 private:
  struct Piece {
    const void* data;
    size_t length;
  };
  // The common pattern: read handlers, the pieces written, the waits.
  TSK_ReturnStatus Exchange(const Piece* pieces, size_t count, ICAPResponseReader::ParseFn parse,
                            bool logReadError, const char* timeoutLine);
  TSK_ReturnStatus WritePieces(const Piece* pieces, size_t count);
  TSK_ReturnStatus ParseRespMod(const char* head, size_t len, ICAPRespModResponse* out,
                                const char* parsedLine);

  const ICAPServerConfig config_;
  const uint32_t waits_;
  std::unique_ptr<KOLMSocket> sock_;
  bool reading_ = false;  // reading was started; later requests resume it
  bool broken_ = false;   // reading has ended: no request can be answered
  // The RESPMOD exchange in progress: the file's size, bytes sent, and
  // whether the body has ended.
  bool exchangeOpen_ = false;
  uint64_t fileSize_ = 0;
  uint64_t sent_ = 0;
  // The pieces of one request, gathered into a single send.
  std::vector<uint8_t> out_;
};
