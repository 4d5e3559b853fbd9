/*
 * Runs a stream socket, plain or TLS, whose asio work is done on the event loop of one fiber
 * manager while callers sit on other fibers or threads. KOLMSocket mostly checks its flags under
 * mutex_, then runs a step on that loop and waits for it; the SocketImpl there owns the
 * descriptor, the TLS stream, the read callbacks and the write queue. Bytes read go to the
 * reader's own buffer, and writes leave one at a time in queue order. The order of use is
 * InitFromFD or Connect, LoadCertKeyPair and the handshake if TLS is wanted, SetReadCB,
 * StartReading, and finally Exit.
 */
#include "kolm/runtime/socket.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/cert_thumbprints.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket_helpers.h"

namespace asio = boost::asio;
using boost::system::error_code;
using GenericSocket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<GenericSocket&>;

namespace {

// Size of tlsIn, the buffer a connection gets at its first TLS read. Plain reads go straight into
// the reader's buffer and are not bounded by it.
constexpr size_t kMaxBufferSize = 65536;
// Reads per readiness wake-up before the loop serves others.
constexpr int kMaxReadsPerEvent = 16;
constexpr const char* kHostCertDir = "/etc/gondil/ssl";
constexpr const char* kNoTransport =
    "KOLMSKT: %s: KOLMSocket does not have an underlying AsyncSSLSocket\n";

bool OnLoopThread(int managerIdx) {
  return KOLMFiber_OnManagerThread() && static_cast<int>(KOLMFiber_GetManagerIndex()) == managerIdx;
}

// InitFromFD and Connect ask this before they fetch an event loop. With 4 managers, 0 to 3 pass;
// -1 and 4 do not.
bool IsManager(int managerIdx) {
  return managerIdx >= 0 && managerIdx < static_cast<int>(KOLMFiber_GetNumManagers());
}

// A TLS peer that closes the connection without a close_notify gives stream_truncated; it counts
// as an ordinary end, just like eof.
bool IsEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so the queue must be
// cleared before the call whose failure is to be explained. An empty queue, or an entry without a
// reason text, gives "unknown error".
const char* OpenSSLReason() {
  const char* reason = ERR_reason_error_string(ERR_get_error());
  return reason != nullptr ? reason : "unknown error";
}

// Errors that say only that no trusted issuer vouches for the chain. The
// allow-list stands in for the issuer there; nothing else is overridden.
bool IsUntrustedIssuerOnly(int x509Error) {
  switch (x509Error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    // Faults of the certificate itself, such as X509_V_ERR_CERT_HAS_EXPIRED, end here and stay
    // refused even for a listed certificate.
    default:
      return false;
  }
}

// A handshake or connect in flight. The waiter's baton and status live on its
// stack, so nothing of them is touched after Finish.
struct PendingOp {
  explicit PendingOp(asio::io_context& io) : timer(io) {}
  // The first caller wins and later calls do nothing. The post must stay last: it lets the waiter
  // return, after which `baton` and `status` point into a stack frame that is gone.
  void Finish(TSK_ReturnStatus s) {
    if (finished) {
      return;
    }
    finished = true;
    timer.cancel();
    *status = s;
    baton->Post();
  }

  asio::steady_timer timer;
  bool finished = false;
  // Set by the timer before it cancels the operation. The cancelled operation reports only
  // operation_aborted, so this flag is what tells a timeout from a close.
  bool timedOut = false;
  KOLMBaton* baton = nullptr;
  TSK_ReturnStatus* status = nullptr;
};

}  // namespace

// The order of the tests matters. stream_truncated belongs to the TLS stream category and would
// otherwise become SSL_ERROR, and operation_aborted is a system error that would otherwise become
// INTERNAL_ERROR. A reset connection, for example, passes both and gives INTERNAL_ERROR with
// errnoValue ECONNRESET. An error of another category keeps the default kind.
KOLMSocketException KOLMSocketExceptionFromError(const error_code& ec) {
  KOLMSocketException ex;
  if (!ec) {
    return ex;
  }
  if (IsEndOfStream(ec)) {
    ex.kind = KOLMSocketErrorKind::END_OF_FILE;
  } else if (ec == asio::error::operation_aborted) {
    ex.kind = KOLMSocketErrorKind::NOT_OPEN;
  } else if (ec.category() == asio::error::get_ssl_category() ||
             ec.category() == asio::ssl::error::get_stream_category()) {
    ex.kind = KOLMSocketErrorKind::SSL_ERROR;
  } else if (ec.category() == boost::system::system_category()) {
    ex.kind = KOLMSocketErrorKind::INTERNAL_ERROR;
    ex.errnoValue = ec.value();
  }
  return ex;
}

TSK_ReturnStatus KOLMSocketStatusFromError(const error_code& ec) {
  return KOLMWrapSocketError(KOLMSocketExceptionFromError(ec));
}

void KOLMRunInEventBaseThreadAndWait(int managerIdx, KOLMUniqueFunction fn) {
  // On the loop thread `fn` runs inline, as waiting there could hold up the very loop that has to
  // run it. `fn` therefore has to cope with running inside one of the socket's own callbacks.
  if (OnLoopThread(managerIdx)) {
    fn();
    return;
  }
  KOLMBaton ran;
  asio::post(*KOLMFiber_GetEvb(managerIdx), [&fn, &ran] {
    fn();
    ran.Post();
  });
  // The posted handler refers to `fn` and `ran` on this stack, so returning before the post would
  // leave it with dangling references.
  ran.Wait();
}

// The connection as the loop sees it. Everything but the atomics is touched
// only on the loop thread. Pending handlers hold a reference, so the asio
// objects outlive every operation started on them.
struct KOLMSocket::SocketImpl : std::enable_shared_from_this<KOLMSocket::SocketImpl> {
  struct ReadCallbacks {
    GetBufferCB getBuffer;
    DataAvailableCB dataAvailable;
    ReadErrorCB readError;
  };
  // The bytes stay the caller's and must remain valid until `done` has run: a plain write sends
  // from them directly, and a TLS write copies them only when its turn comes.
  struct WriteIO {
    const void* data;
    size_t length;
    WriteDoneCB done;
  };

  // --- reading
  bool Reading() const { return open && readInstalled && !errorDelivered; }
  void ArmRead();
  void ReadPlain();
  void PumpTls();
  bool GetReadBuffer(void** buffer, size_t* length);
  void ReadDataAvailable(size_t bytes);
  void ReadEOF();
  void ReadErr(const KOLMSocketException& ex, const std::string& text);
  void DeliverReadError(TSK_ReturnStatus status);
  void PostArmRead();

  // --- writing
  void QueueWrite(std::unique_ptr<WriteIO> w);
  void StartNextWrite();
  void WriteDone(const error_code& ec);
  void FailAllWrites(const KOLMSocketException& ex);
  void ShutdownWrite();

  // --- TLS and teardown
  void StartHandshake(const std::shared_ptr<PendingOp>& op, bool server,
                      std::chrono::milliseconds timeout, bool verifyPeer);
  void HandshakeDone(const std::shared_ptr<PendingOp>& op, const error_code& ec);
  bool HandshakeVer(bool preverified, asio::ssl::verify_context& vctx);
  void CloseTransport();

  // Never null. A set of callbacks is replaced as a whole and not edited once installed, so a
  // delivery that took its own reference keeps running on the old set.
  std::shared_ptr<const ReadCallbacks> readCBs = std::make_shared<ReadCallbacks>();
  // Latched for the life of this object: once the reader has been told of an end or error,
  // Reading() stays false. Only the new SocketImpl that Init makes can read again.
  bool errorDelivered = false;
  std::atomic<bool> paused{false};
  std::atomic<bool> detached{false};
  // A transport that holds a connection (cleared when it is released).
  std::atomic<bool> hasTransport{false};
  int fd = -1;
  int managerIdx = 0;
  asio::io_context* io = nullptr;
  std::unique_ptr<GenericSocket> transport;
  // Holds a reference to *transport, so it has to be declared after it: members are destroyed in
  // reverse order, and the stream must go first.
  std::unique_ptr<TlsStream> tls;  // made by the handshake
  std::shared_ptr<asio::ssl::context> sslContext;
  // The loop's own view of the connection; hasTransport mirrors it for other threads. After a
  // Detach it stays true until CloseTransport runs.
  bool open = false;
  bool handshaking = false;
  bool established = false;

  bool readInstalled = false;
  bool plainArmed = false;  // a readiness wait is outstanding
  bool tlsArmed = false;    // a TLS read into tlsIn is outstanding
  // Decrypted bytes not yet handed to the reader, and an end or error that
  // follows them. A TLS read that has started cannot be withdrawn, so it reads
  // into this buffer rather than into one the reader may free meanwhile.
  std::unique_ptr<char[]> tlsIn;
  size_t tlsInOff = 0;
  size_t tlsInLen = 0;
  bool tlsInEnd = false;
  error_code tlsInEc;

  std::deque<std::unique_ptr<WriteIO>> writes;  // the front one is in flight
  // True from the moment a write is scheduled, which for TLS is before async_write starts. It
  // keeps a second write from being started on the same stream.
  bool writing = false;
  bool shutdownAfterWrites = false;
  // Set by a failed write: the stream has lost its place, so every later
  // write fails at once with the same error.
  std::optional<KOLMSocketException> writeError;
};

// ---------------------------------------------------------------------------
// Reading

void KOLMSocket::SocketImpl::PostArmRead() {
  // Posting keeps data callbacks off the stack of StartReading and ResumeReading, so they do not
  // run inside a call that may still hold mutex_.
  asio::post(*io, [self = shared_from_this()] { self->ArmRead(); });
}

void KOLMSocket::SocketImpl::ArmRead() {
  // Calling this when nothing can be read is harmless, so callers need not check. A reader
  // installed during a handshake is picked up by the ArmRead in HandshakeDone.
  if (!Reading() || handshaking) {
    return;
  }
  if (tls) {
    PumpTls();
    return;
  }
  // A pause does not cancel the outstanding wait. If reading resumes before it fires, that same
  // wait serves the reader and a second one must not be added.
  if (plainArmed) {
    return;
  }
  plainArmed = true;
  // Waits for readiness instead of starting a read, so an idle connection pins no reader buffer
  // and takes no bytes. A handshake that starts meanwhile still finds its first bytes in the
  // socket.
  transport->async_wait(GenericSocket::wait_read,
                        [self = shared_from_this()](const error_code& ec) {
                          self->plainArmed = false;
                          // An aborted wait comes from a close, a detach or a handshake timeout.
                          // Each of those reports in its own way, so the reader is not told of an
                          // error here.
                          if (ec == asio::error::operation_aborted || !self->Reading()) {
                            return;
                          }
                          if (ec) {
                            self->ReadErr(KOLMSocketExceptionFromError(ec), ec.message());
                          } else if (self->tls) {
                            self->ArmRead();
                          } else {
                            self->ReadPlain();
                          }
                        });
}

void KOLMSocket::SocketImpl::ReadPlain() {
  for (int i = 0; i < kMaxReadsPerEvent; i++) {
    // Checked on each turn, since the dataAvailable callback of the turn before may have stopped,
    // paused or closed the socket.
    if (!Reading() || handshaking || tls) {
      return;
    }
    void* buffer = nullptr;
    size_t length = 0;
    if (!GetReadBuffer(&buffer, &length)) {
      return;
    }
    error_code ec;
    // The buffer has been requested before it is known whether data is there. On would_block
    // nothing is delivered, so a reader must accept getBuffer calls that no dataAvailable follows.
    size_t n = transport->read_some(asio::buffer(buffer, length), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      break;
    }
    if (ec == asio::error::interrupted) {
      continue;
    }
    if (ec == asio::error::eof) {
      ReadEOF();
      return;
    }
    if (ec) {
      ReadErr(KOLMSocketExceptionFromError(ec), ec.message());
      return;
    }
    ReadDataAvailable(n);
    if (n < length) {
      // Drained for now; the re-arm below reports anything that came since.
      break;
    }
  }
  // The wait fires again at once when data is left (asio re-arms the
  // descriptor), after the other handlers of the loop.
  ArmRead();
}

// Hands out what tlsIn holds before it starts another read, so undelivered bytes are never
// overwritten. With 10000 bytes in tlsIn and a reader offering 4096 at a time, the reader gets
// 4096, 4096 and 1808, and only then is the next TLS read started. If it pauses in between, the
// rest waits for the next ArmRead.
void KOLMSocket::SocketImpl::PumpTls() {
  while (Reading() && !handshaking) {
    if (tlsInOff < tlsInLen) {
      void* buffer = nullptr;
      size_t length = 0;
      if (!GetReadBuffer(&buffer, &length)) {
        return;
      }
      size_t n = std::min(length, tlsInLen - tlsInOff);
      memcpy(buffer, tlsIn.get() + tlsInOff, n);
      tlsInOff += n;
      ReadDataAvailable(n);
      continue;
    }
    // Reached only when tlsIn is drained, so the reader sees its last bytes before the end or
    // error that came after them.
    if (tlsInEnd) {
      tlsInEnd = false;
      if (IsEndOfStream(tlsInEc)) {
        ReadEOF();
      } else {
        ReadErr(KOLMSocketExceptionFromError(tlsInEc), tlsInEc.message());
      }
      return;
    }
    if (tlsArmed) {
      return;
    }
    tlsArmed = true;
    if (!tlsIn) {
      tlsIn.reset(new char[kMaxBufferSize]);
    }
    tls->async_read_some(asio::buffer(tlsIn.get(), kMaxBufferSize),
                         [self = shared_from_this()](const error_code& ec, size_t n) {
                           self->tlsArmed = false;
                           // Results that arrive while reading is merely paused are stored,
                           // because the TLS layer has already consumed them. After a close there
                           // is no reader left to give them to.
                           if (!self->open) {
                             return;
                           }
                           if (ec) {
                             self->tlsInEnd = true;
                             self->tlsInEc = ec;
                           } else {
                             self->tlsInOff = 0;
                             self->tlsInLen = n;
                           }
                           self->PumpTls();
                         });
    return;
  }
}

bool KOLMSocket::SocketImpl::GetReadBuffer(void** buffer, size_t* length) {
  std::shared_ptr<const ReadCallbacks> cbs = readCBs;
  if (cbs->getBuffer) {
    cbs->getBuffer(buffer, length);
  }
  // Callers pass in null and 0, so a missing getBuffer callback ends here too. A zero length must
  // not go on to read_some: it would return 0 bytes without an error, and the loop would spin
  // without progress.
  if (*buffer == nullptr || *length == 0) {
    KOLMSocketException ex;
    ex.kind = KOLMSocketErrorKind::BAD_ARGS;
    ReadErr(ex, "getBuffer returned an empty buffer");
    return false;
  }
  return true;
}

void KOLMSocket::SocketImpl::ReadDataAvailable(size_t bytes) {
  // A reference of our own: the callback may replace the callbacks.
  std::shared_ptr<const ReadCallbacks> cbs = readCBs;
  if (cbs->dataAvailable) {
    cbs->dataAvailable(bytes);
  }
}

// Also used for an end that this side makes, by StopReading and CloseTransport. The reader sees
// TSK_RETRY in each case.
void KOLMSocket::SocketImpl::ReadEOF() {
  if (errorDelivered) {
    return;
  }
  Log("KOLMSKT: fd=%d -- %s\n", fd, "readEOF");
  DeliverReadError(TSK_RETRY);
}

void KOLMSocket::SocketImpl::ReadErr(const KOLMSocketException& ex, const std::string& text) {
  if (errorDelivered) {
    return;
  }
  TSK_ReturnStatus status = KOLMWrapSocketError(ex);
  Log("KOLMSKT: readErr: fd=%d -- %s -- %s\n", fd, text.c_str(), TSK_ReturnStatusToString(status));
  DeliverReadError(status);
}

// Both flags are set before the callback runs. If the callback stops or closes the socket, the
// nested call finds errorDelivered set and the reader is not told twice.
void KOLMSocket::SocketImpl::DeliverReadError(TSK_ReturnStatus status) {
  errorDelivered = true;
  readInstalled = false;
  std::shared_ptr<const ReadCallbacks> cbs = readCBs;
  if (cbs->readError) {
    cbs->readError(status);
  }
}

// ---------------------------------------------------------------------------
// Writing

void KOLMSocket::SocketImpl::QueueWrite(std::unique_ptr<WriteIO> w) {
  if (!open || writeError) {
    KOLMSocketException ex;
    ex.kind = KOLMSocketErrorKind::NOT_OPEN;
    // An open socket gets here only with writeError set, so the dereference is valid. A closed one
    // keeps NOT_OPEN.
    if (open) {
      ex = *writeError;
    }
    // Posted: the caller may still hold the socket's mutex.
    asio::post(*io, [w = std::move(w), ex] { w->done(KOLMWrapSocketError(ex)); });
    return;
  }
  writes.push_back(std::move(w));
  if (!writing) {
    writing = true;
    if (!tls && !handshaking) {
      // A plain write starts at once; its completion is posted.
      StartNextWrite();
      return;
    }
    // Started from the loop's own stack, not from the caller's fiber stack: a
    // TLS write encrypts right in the initiating call.
    asio::post(*io, [self = shared_from_this()] { self->StartNextWrite(); });
  }
}

void KOLMSocket::SocketImpl::StartNextWrite() {
  // During a handshake the queue is left as it is and `writing` is cleared, which is how
  // HandshakeDone knows that it has to start the queue itself. An empty queue is the moment when a
  // shutdown asked for by StopWriting can take place.
  if (!open || handshaking || writes.empty()) {
    writing = false;
    if (open && writes.empty() && shutdownAfterWrites) {
      ShutdownWrite();
    }
    return;
  }
  writing = true;
  WriteIO* w = writes.front().get();
  auto self = shared_from_this();
  if (tls) {
    // The TLS layer may still read the source after a close has failed this
    // write, so it writes from a copy of its own.
    auto copy = std::make_shared<std::vector<char>>(static_cast<const char*>(w->data),
                                                    static_cast<const char*>(w->data) + w->length);
    asio::async_write(*tls, asio::buffer(*copy),
                      [self, copy](const error_code& ec, size_t) { self->WriteDone(ec); });
  } else {
    // Sends straight from the caller's memory, which is why a WriteIO must stay valid until its
    // completion.
    asio::async_write(*transport, asio::buffer(w->data, w->length),
                      [self](const error_code& ec, size_t) { self->WriteDone(ec); });
  }
}

void KOLMSocket::SocketImpl::WriteDone(const error_code& ec) {
  if (writes.empty()) {
    // Failed by a close while it was in flight.
    return;
  }
  std::unique_ptr<WriteIO> w = std::move(writes.front());
  writes.pop_front();
  if (ec) {
    // The stream has lost its place: nothing queued behind can follow. The
    // state is final before any completion runs, as one may queue a write.
    KOLMSocketException ex = KOLMSocketExceptionFromError(ec);
    writeError = ex;
    writing = false;
    w->done(KOLMWrapSocketError(ex));
    FailAllWrites(ex);
    return;
  }
  // `writing` is still true while the completion runs. A write it queues therefore only joins the
  // queue and is started by the next line; starting it at once could interleave two writes on the
  // stream.
  w->done(TSK_OK);
  StartNextWrite();
}

// The queue is emptied by the swap before any completion runs, so the loop walks a private list
// that no callback can change. Writes fail in the order they were queued.
void KOLMSocket::SocketImpl::FailAllWrites(const KOLMSocketException& ex) {
  TSK_ReturnStatus status = KOLMWrapSocketError(ex);
  // Callers end writing first (a write error or the close), so a write that
  // a completion queues fails on its own and does not land here.
  std::deque<std::unique_ptr<WriteIO>> failed;
  failed.swap(writes);
  for (auto& w : failed) {
    w->done(status);
  }
}

// Ends only the sending half, so the peer sees the end of the stream while reading here can go on.
// The error is dropped: the peer may already be gone, and no caller waits for it.
void KOLMSocket::SocketImpl::ShutdownWrite() {
  shutdownAfterWrites = false;
  error_code ec;
  transport->shutdown(GenericSocket::shutdown_send, ec);
}

// ---------------------------------------------------------------------------
// TLS

void KOLMSocket::SocketImpl::StartHandshake(const std::shared_ptr<PendingOp>& op, bool server,
                                            std::chrono::milliseconds timeout, bool verifyPeer) {
  KOLMSocketException ex;
  // Each path from here must reach op->Finish, here or in HandshakeDone, because Handshake waits
  // without a limit of its own.
  if (!open) {
    ex.kind = KOLMSocketErrorKind::NOT_OPEN;
    op->Finish(KOLMWrapSocketError(ex));
    return;
  }
  if (tls || !sslContext) {
    // One handshake per connection.
    ex.kind = KOLMSocketErrorKind::INVALID_STATE;
    op->Finish(KOLMWrapSocketError(ex));
    return;
  }
  try {
    // If the constructor throws, `tls` stays null and a later handshake may try again. Once it is
    // set, a second attempt gives INVALID_STATE, even after a handshake that failed.
    tls = std::make_unique<TlsStream>(*transport, *sslContext);
  } catch (const std::exception& e) {
    Warning("KOLMSKT: fd=%d: %s: %s\n", fd, server ? "TLSAccept" : "TLSConnect", e.what());
    ex.kind = KOLMSocketErrorKind::SSL_ERROR;
    op->Finish(KOLMWrapSocketError(ex));
    return;
  }
  error_code ec;
  if (verifyPeer) {
    asio::ssl::verify_mode mode = asio::ssl::verify_peer;
    // With verify_peer alone, a server goes on when the client sends no certificate, and the
    // verify callback is not asked about the absence. The extra flag turns that into a failure.
    if (server) {
      mode |= asio::ssl::verify_fail_if_no_peer_cert;
    }
    tls->set_verify_mode(mode, ec);
    // The handshake's own handler holds this object alive while the callback
    // can run.
    tls->set_verify_callback(
        [this](bool preverified, asio::ssl::verify_context& vctx) {
          return HandshakeVer(preverified, vctx);
        },
        ec);
  } else {
    tls->set_verify_mode(asio::ssl::verify_none, ec);
  }
  // From here until HandshakeDone, ArmRead, PumpTls and StartNextWrite hold back, so application
  // data cannot mix with handshake records.
  handshaking = true;
  auto self = shared_from_this();
  // A timeout of zero or less sets no timer, and the handshake may then take as long as the peer
  // does.
  if (timeout.count() > 0) {
    op->timer.expires_after(timeout);
    op->timer.async_wait([self, op](const error_code& tec) {
      if (tec || op->finished) {
        return;
      }
      op->timedOut = true;
      error_code ignored;
      // Only cancels; the handshake handler still runs and calls Finish. That keeps the result in
      // one place, where a handshake that has already succeeded wins over the timer.
      self->transport->cancel(ignored);
    });
  }
  tls->async_handshake(server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                       [self, op](const error_code& hec) { self->HandshakeDone(op, hec); });
}

void KOLMSocket::SocketImpl::HandshakeDone(const std::shared_ptr<PendingOp>& op,
                                           const error_code& ec) {
  handshaking = false;
  // A handshake that completed as the timer fired has still completed.
  if (!ec) {
    established = true;
    op->Finish(TSK_OK);
    ArmRead();
    // Starts writes queued during the handshake. If `writing` is set, the StartNextWrite posted by
    // QueueWrite has yet to run and will start them.
    if (!writing && !writes.empty()) {
      StartNextWrite();
    }
    return;
  }
  TSK_ReturnStatus status;
  if (op->timedOut) {
    Log("KOLMSKT: fd=%d: %s: %s\n", fd, "handshakeErr", "timed out");
    KOLMSocketException ex;
    ex.kind = KOLMSocketErrorKind::TIMED_OUT;
    status = KOLMWrapSocketError(ex);
  } else {
    Log("KOLMSKT: fd=%d: %s: %s\n", fd, "handshakeErr", ec.message().c_str());
    status = KOLMSocketStatusFromError(ec);
  }
  // The transport is left open after a failure; closing it is up to the owner of the socket.
  op->Finish(status);
}

// Accepts a certificate of the peer's chain only when the TLS library accepts
// it, save that an allow-listed certificate needs no trusted issuer, and only
// when its thumbprint is on the allow-list. Expiry, a certificate not yet valid,
// a bad signature and every other fault the library finds refuse it.
bool KOLMSocket::SocketImpl::HandshakeVer(bool preverified, asio::ssl::verify_context& vctx) {
  // OpenSSL calls this for the certificates of the chain it built, not just the peer's own. With a
  // leaf at depth 0 and its issuer at depth 1, listing only the leaf is not enough: the call for
  // the issuer finds no entry and refuses the handshake.
  X509_STORE_CTX* store = vctx.native_handle();
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) {
    Warning("KOLMSKT: %s: X509_STORE_CTX_get_current_cert failed: %s\n", "handshakeVer",
            OpenSSLReason());
    return false;
  }
  if (!preverified) {
    int err = X509_STORE_CTX_get_error(store);
    if (!IsUntrustedIssuerOnly(err)) {
      Warning("KOLMSKT: %s: peer certificate at depth %d refused: %s\n", "handshakeVer",
              X509_STORE_CTX_get_error_depth(store), X509_verify_cert_error_string(err));
      return false;
    }
  }
  std::string thumbprint;
  if (!KOLMCertThumbprints::ComputeCertThumbprint(cert, &thumbprint)) {
    Warning("KOLMSKT: %s: ComputeCertThumbprint failed\n", "handshakeVer");
    return false;
  }
  std::shared_ptr<KOLMCertThumbprints> allowList = KOLMCertThumbprints_Get();
  // A missing allow-list refuses like an empty one, including when the library itself has verified
  // the chain.
  if (allowList == nullptr || !allowList->Query(thumbprint)) {
    Warning("KOLMSKT: %s: failed to locate peer's certificate thumbprint\n", "handshakeVer");
    return false;
  }
  return true;
}

void KOLMSocket::SocketImpl::CloseTransport() {
  if (!open) {
    hasTransport = false;
    return;
  }
  // Taken before `open` is cleared, since Reading() depends on it. The flags are settled before
  // callbacks run, so a callback that looks at the socket finds it closed.
  bool wasReading = Reading();
  open = false;
  readInstalled = false;
  hasTransport = false;
  error_code ec;
  // Cancels every pending operation; after a Detach the descriptor is no
  // longer the transport's and stays open.
  transport->close(ec);
  writing = false;
  shutdownAfterWrites = false;
  // Writes still queued or in flight fail with END_OF_FILE. Their completions run here on the loop
  // thread, while the closing caller holds mutex_.
  KOLMSocketException ex;
  ex.kind = KOLMSocketErrorKind::END_OF_FILE;
  FailAllWrites(ex);
  if (wasReading) {
    ReadEOF();
  }
}

// ---------------------------------------------------------------------------
// KOLMSocket

KOLMSocket::KOLMSocket() = default;

// Exit waits for the loop, so its teardown is done when impl_ is dropped. Handlers that asio has
// yet to run keep the SocketImpl alive through their own references.
KOLMSocket::~KOLMSocket() {
  Exit();
  impl_.reset();
}

// Starts over with a new SocketImpl, which resets what the old one had latched: the read end, the
// write error and the one handshake. The read callbacks and a loaded certificate go with it, so
// both must be set after InitFromFD or Connect, which call this.
void KOLMSocket::Init() {
  if (HasTransport()) {
    Exit();
  }
  auto impl = std::make_shared<SocketImpl>();
  try {
    impl->sslContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls);
    SSL_CTX* ctx = impl->sslContext->native_handle();
    // TLS 1.0 and 1.1 are refused on both sides.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A self-signed peer certificate must at least carry a valid signature.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CHECK_SS_SIGNATURE);
    // An encrypted key must fail to load, not wait for a pass phrase typed in.
    SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  } catch (const std::exception& e) {
    Warning("KOLMSKT: %s: cannot create the TLS context: %s\n", "Init", e.what());
    // Without a context the socket still works for plain traffic; LoadCertKeyPair and the
    // handshakes then report failure.
    impl->sslContext.reset();
  }
  impl_ = std::move(impl);
  // Stays true until InitFromFD or Connect has succeeded, so StartReading and Write are refused on
  // a socket that failed to set up.
  closed_ = true;
  stopReading_ = false;
  stopWriting_ = false;
}

bool KOLMSocket::HasTransport() const { return impl_ != nullptr && impl_->hasTransport; }

bool KOLMSocket::IsNull() const { return !HasTransport(); }

// On success the transport owns `fd` and closes it, unless Detach is called first. On failure the
// descriptor remains the caller's and is still open.
TSK_ReturnStatus KOLMSocket::InitFromFD(int fd, int managerIdx) {
  Init();
  mutex_.SetName("socket-%d", fd);
  fd_ = fd;
  managerIdx_ = managerIdx;
  std::shared_ptr<SocketImpl> impl = impl_;
  impl->fd = fd;
  impl->managerIdx = managerIdx;
  TSK_ReturnStatus status = TSK_OK;
  if (!IsManager(managerIdx)) {
    Warning("KOLMSKT: fd=%d: InitFromFD: exception: %s\n", fd, "no such fiber manager");
    status = TSK_BAD_PARAM;
  } else {
    impl->io = KOLMFiber_GetEvb(managerIdx);
    RunInEventBaseThreadAndWait([&] {
      error_code ec;
      struct sockaddr_storage addr;
      socklen_t len = sizeof addr;
      // Supplies the address family that assign needs, and fails early for a descriptor that is
      // not a socket.
      if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        ec = error_code(errno, boost::system::system_category());
      } else {
        auto sock = std::make_unique<GenericSocket>(*impl->io);
        sock->assign(asio::generic::stream_protocol(addr.ss_family, 0), fd, ec);
        if (!ec) {
          // ReadPlain calls read_some on the loop and relies on would_block; a blocking descriptor
          // would stall everything else on that loop.
          sock->non_blocking(true, ec);
          if (ec) {
            error_code ignored;
            sock->release(ignored);  // the descriptor stays the caller's
          }
        }
        if (!ec) {
          // TCP_NODELAY has no meaning for other families, such as a Unix domain socket.
          if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
            KOLMSockSetNoDelay(fd);
          }
          impl->transport = std::move(sock);
          impl->open = true;
          impl->hasTransport = true;
        }
      }
      if (ec) {
        Warning("KOLMSKT: fd=%d: InitFromFD: exception: %s\n", fd, ec.message().c_str());
        status = KOLMSocketStatusFromError(ec);
      }
    });
  }
  if (status != TSK_OK) {
    Warning("KOLMSKT: fd=%d: Failed to use socket: %s\n", fd, TSK_ReturnStatusToString(status));
    return status;
  }
  closed_ = false;
  return TSK_OK;
}

TSK_ReturnStatus KOLMSocket::Connect(uint32_t managerIdx, const std::string& host, uint16_t port,
                                     uint32_t timeoutMs) {
  Init();
  // An index too large for int turns negative, for example 4294967295 into -1, and is refused by
  // IsManager.
  int idx = static_cast<int>(managerIdx);
  if (!IsManager(idx)) {
    Log("KOLMSKT: Exception during connect: %s:%u : %s\n", host.c_str(), port,
        "no such fiber manager");
    return TSK_BAD_PARAM;
  }
  managerIdx_ = idx;
  std::shared_ptr<SocketImpl> impl = impl_;
  impl->managerIdx = idx;
  impl->io = KOLMFiber_GetEvb(idx);

  KOLMBaton baton;
  TSK_ReturnStatus status = TSK_OK;
  auto op = std::make_shared<PendingOp>(*impl->io);
  op->baton = &baton;
  op->status = &status;
  asio::post(*impl->io, [impl, op, host, port, timeoutMs] {
    error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    asio::ip::tcp::endpoint ep(addr, port);
    if (!ec) {
      impl->transport = std::make_unique<GenericSocket>(*impl->io);
      impl->transport->open(asio::generic::stream_protocol(ep.protocol().family(), IPPROTO_TCP),
                            ec);
    }
    if (!ec) {
      impl->transport->non_blocking(true, ec);
    }
    if (ec) {
      Log("KOLMSKT: Exception during connect: %s:%u : %s\n", host.c_str(), port,
          ec.message().c_str());
      // Null when the address did not parse, as no socket was made then.
      if (impl->transport) {
        error_code ignored;
        impl->transport->close(ignored);
      }
      op->Finish(KOLMSocketStatusFromError(ec));
      return;
    }
    // With timeoutMs 0 only the system's own connect limit applies.
    if (timeoutMs > 0) {
      op->timer.expires_after(std::chrono::milliseconds(timeoutMs));
      op->timer.async_wait([impl, op](const error_code& tec) {
        if (tec || op->finished) {
          return;
        }
        op->timedOut = true;
        error_code ignored;
        impl->transport->cancel(ignored);
      });
    }
    impl->transport->async_connect(asio::generic::stream_protocol::endpoint(ep.data(), ep.size()),
                                   [impl, op](const error_code& cec) {
                                     if (!cec) {
                                       impl->fd = impl->transport->native_handle();
                                       KOLMSockSetNoDelay(impl->fd);
                                       impl->open = true;
                                       impl->hasTransport = true;
                                       op->Finish(TSK_OK);
                                       return;
                                     }
                                     KOLMSocketException ex = KOLMSocketExceptionFromError(cec);
                                     // The cancel would show up as NOT_OPEN. The errno is cleared
                                     // too, in case a real connect error arrived just as the timer
                                     // fired.
                                     if (op->timedOut) {
                                       ex.kind = KOLMSocketErrorKind::TIMED_OUT;
                                       ex.errnoValue = 0;
                                     }
                                     error_code ignored;
                                     impl->transport->close(ignored);
                                     op->Finish(KOLMWrapSocketError(ex));
                                   });
  });
  // `baton` and `status` live on this stack, and each path of the posted handler ends in Finish,
  // which releases this wait.
  baton.Wait();
  if (status != TSK_OK) {
    return status;
  }
  fd_ = impl->fd;
  closed_ = false;
  mutex_.SetName("socket-%d", fd_);
  return TSK_OK;
}

// Call it after InitFromFD or Connect and before StartReading. Before the first Init there is no
// SocketImpl and the callbacks are dropped.
void KOLMSocket::SetReadCB(GetBufferCB getBuffer, DataAvailableCB dataAvailable,
                           ReadErrorCB readError) {
  if (impl_ == nullptr) {
    return;
  }
  auto cbs = std::make_shared<SocketImpl::ReadCallbacks>();
  cbs->getBuffer = std::move(getBuffer);
  cbs->dataAvailable = std::move(dataAvailable);
  cbs->readError = std::move(readError);
  impl_->readCBs = std::move(cbs);
}

void KOLMSocket::StartReading() {
  KOLMMutexGuard g(mutex_);
  if (closed_ || !HasTransport()) {
    return;
  }
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([this, impl] {
    stopReading_ = false;
    impl->readInstalled = true;
    impl->PostArmRead();
  });
}

void KOLMSocket::StopReading() {
  KOLMMutexGuard g(mutex_);
  if (closed_ || !HasTransport()) {
    return;
  }
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([this, impl] {
    stopReading_ = true;
    impl->readInstalled = false;
    // Tells the reader of the end, even if StartReading was never called. A paused reader gets no
    // such call. Since the end is latched, StartReading cannot revive this connection afterwards.
    if (!impl->errorDelivered && !impl->paused) {
      impl->ReadEOF();
    }
    // Releases whatever the callbacks had captured. A wait or TLS read that completes later finds
    // readInstalled false and calls nobody.
    impl->readCBs = std::make_shared<SocketImpl::ReadCallbacks>();
  });
}

// Takes no mutex_, so it does not wait behind a handshake. Unread plain data stays in the socket
// and decrypted data in tlsIn. Pauses are not counted: after two of them, one ResumeReading is
// enough.
void KOLMSocket::PauseReading() {
  if (!HasTransport()) {
    return;
  }
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([impl] {
    if (impl->open && !impl->paused) {
      impl->paused = true;
      impl->readInstalled = false;
    }
  });
}

void KOLMSocket::ResumeReading() {
  if (closed_ || stopReading_) {
    Log("KOLMSKT: fd=%d -- closed=%u stopReading=%u -- not resuming read\n", fd_,
        static_cast<unsigned>(closed_.load()), static_cast<unsigned>(stopReading_.load()));
    return;
  }
  if (!HasTransport()) {
    return;
  }
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([impl] {
    if (impl->paused) {
      impl->paused = false;
      impl->readInstalled = true;
      impl->PostArmRead();
    }
  });
}

bool KOLMSocket::IsReadPaused() const { return impl_ != nullptr && impl_->paused; }

// `done` runs once for each call: inline on the caller's stack when the write is refused here,
// otherwise later from the loop. Holding mutex_ until the write is queued keeps it ahead of a
// StopWriting or Close that comes after.
void KOLMSocket::Write(const void* data, size_t length, WriteDoneCB done) {
  mutex_.Lock();
  if (closed_ || stopWriting_ || !HasTransport()) {
    Log("KOLMSKT: fd=%d -- failed to send: closed=%u stopWriting=%u\n", fd_,
        static_cast<unsigned>(closed_.load()), static_cast<unsigned>(stopWriting_.load()));
    // Released before `done` runs, so that the callback can use the socket again.
    mutex_.Unlock();
    done(TSK_FAILURE);
    return;
  }
  auto w =
      std::make_unique<SocketImpl::WriteIO>(SocketImpl::WriteIO{data, length, std::move(done)});
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([&w, impl] { impl->QueueWrite(std::move(w)); });
  mutex_.Unlock();
}

// Waiting for the completion is what keeps `data`, `status` and `baton` valid. A refused write
// posts the baton before the wait begins, and the wait then returns at once.
TSK_ReturnStatus KOLMSocket::WriteSync(const void* data, size_t length) {
  KOLMBaton baton;
  TSK_ReturnStatus status = TSK_OK;
  Write(data, length, [&](TSK_ReturnStatus s) {
    status = s;
    baton.Post();
  });
  baton.Wait();
  return status;
}

void KOLMSocket::StopWriting() {
  {
    KOLMMutexGuard g(mutex_);
    // Set under mutex_, so a Write already past its check has finished queueing. The shutdown
    // below is thus ordered after it, and later writes are refused.
    stopWriting_ = true;
  }
  if (!HasTransport()) {
    return;
  }
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([impl] {
    if (!impl->open) {
      return;
    }
    // The queue can hold writes while `writing` is false, namely during a handshake; both tests
    // are needed so the sending half is not shut before they go out.
    if (impl->writing || !impl->writes.empty()) {
      impl->shutdownAfterWrites = true;
    } else {
      impl->ShutdownWrite();
    }
  });
}

void KOLMSocket::Close() {
  KOLMMutexGuard g(mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  Log("KOLMSKT: fd=%d (mgr=%d) -- closing\n", fd_, managerIdx_);
  if (HasTransport()) {
    std::shared_ptr<SocketImpl> impl = impl_;
    RunInEventBaseThreadAndWait([impl] { impl->CloseTransport(); });
  }
}

// Gives up the descriptor without closing it. The release cancels pending operations, so a write
// in flight fails, and the SocketImpl stays open in name until Exit clears it up.
void KOLMSocket::Detach() {
  KOLMMutexGuard g(mutex_);
  if (impl_ == nullptr) {
    return;
  }
  impl_->detached = true;
  if (HasTransport()) {
    std::shared_ptr<SocketImpl> impl = impl_;
    RunInEventBaseThreadAndWait([impl] {
      if (impl->open) {
        error_code ignored;
        impl->transport->release(ignored);
      }
    });
  }
}

// Does not flush: writes still pending when the close runs are failed. It may be called again, or
// on a socket that was never set up, as each step checks for a transport.
void KOLMSocket::Exit() {
  StopWriting();
  StopReading();
  if (impl_ == nullptr || !impl_->detached) {
    Close();
  }
  {
    KOLMMutexGuard g(mutex_);
    closed_ = true;
    // After Close the transport flag is already cleared, so this does work only for a detached
    // socket. Its writes are still failed and its state cleared, though Close was skipped.
    if (HasTransport()) {
      std::shared_ptr<SocketImpl> impl = impl_;
      RunInEventBaseThreadAndWait([impl] { impl->CloseTransport(); });
    }
  }
  if (impl_ != nullptr) {
    impl_->paused = false;
  }
  fd_ = -1;
}

bool KOLMSocket::IsEncrypted(std::string* version, std::string* cipher) {
  KOLMMutexGuard g(mutex_);
  if (!HasTransport()) {
    Warning(kNoTransport, "IsEncrypted");
    return false;
  }
  bool encrypted = false;
  std::shared_ptr<SocketImpl> impl = impl_;
  RunInEventBaseThreadAndWait([&] {
    // `established` implies that `tls` is set, so the dereference below is valid. When the answer
    // is false, `version` and `cipher` are left untouched.
    if (!impl->open || !impl->established) {
      return;
    }
    encrypted = true;
    SSL* ssl = impl->tls->native_handle();
    if (version != nullptr) {
      *version = SSL_get_version(ssl);
    }
    if (cipher != nullptr) {
      *cipher = SSL_get_cipher_name(ssl);
    }
  });
  return encrypted;
}

// Returns an errno value, not a TSK_ReturnStatus: 0, EINVAL without a transport, or ENOKEY when
// loading fails. It must run between setting up the connection and the handshake, whose TLS stream
// is made from this context.
int KOLMSocket::LoadCertKeyPair() {
  KOLMMutexGuard g(mutex_);
  if (!HasTransport()) {
    Warning(kNoTransport, "LoadCertKeyPair");
    return EINVAL;
  }
  std::string certFile;
  std::string keyFile;
  std::string error;
  if (HostType_OSIsTSK()) {
    certFile = std::string(kHostCertDir) + "/rui.crt";
    keyFile = std::string(kHostCertDir) + "/rui.key";
  } else if (!KOLMSettings_Get()->GetString("kolmTLSCert", &certFile) ||
             !KOLMSettings_Get()->GetString("kolmTLSPkey", &keyFile)) {
    error = "the settings kolmTLSCert and kolmTLSPkey must name the certificate and key files";
  }
  // Read here, not on the loop: no handshake can make a TLS session from the
  // context while this holds the mutex. The key itself never reaches a log.
  SSL_CTX* ctx = impl_->sslContext ? impl_->sslContext->native_handle() : nullptr;
  if (error.empty() && ctx == nullptr) {
    error = "no TLS context";
  }
  if (error.empty()) {
    // Drops old errors of this thread, as OpenSSLReason would report the oldest one. The clear at
    // the end keeps leftovers from being taken for the failure of a later TLS call.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
      error = "certificate file '" + certFile + "': " + OpenSSLReason();
    } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = "private key file '" + keyFile + "': " + OpenSSLReason();
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
      error = "the private key does not belong to the certificate";
    }
    ERR_clear_error();
  }
  if (!error.empty()) {
    Warning("KOLMSKT: %s: Exception trying to load certificate: %s\n", "LoadCertKeyPair",
            error.c_str());
    return ENOKEY;
  }
  return 0;
}

TSK_ReturnStatus KOLMSocket::TLSAccept(std::chrono::milliseconds timeout, bool verifyPeer) {
  return Handshake(true, timeout, verifyPeer, "TLSAccept");
}

TSK_ReturnStatus KOLMSocket::TLSConnect(std::chrono::milliseconds timeout, bool verifyPeer) {
  return Handshake(false, timeout, verifyPeer, "TLSConnect");
}

TSK_ReturnStatus KOLMSocket::Handshake(bool server, std::chrono::milliseconds timeout,
                                       bool verifyPeer, const char* op) {
  // Held until the handshake ends, so Write, StartReading, StopReading and Close on this socket
  // wait for it, without limit if `timeout` is zero. PauseReading and ResumeReading do not take
  // it.
  KOLMMutexGuard g(mutex_);
  if (!HasTransport()) {
    if (server) {
      Warning(kNoTransport, op);
    } else {
      Warning("KOLMSKT: fd=%d: KOLMSocket does not have an underlying AsyncSSLSocket\n", fd_);
    }
    return TSK_INVALID_STATE;
  }
  KOLMBaton baton;
  TSK_ReturnStatus status = TSK_OK;
  std::shared_ptr<SocketImpl> impl = impl_;
  auto pending = std::make_shared<PendingOp>(*impl->io);
  pending->baton = &baton;
  pending->status = &status;
  // Always from the loop's own stack: the handshake's crypto is too deep for
  // a fiber stack.
  asio::post(*impl->io, [impl, pending, server, timeout, verifyPeer] {
    impl->StartHandshake(pending, server, timeout, verifyPeer);
  });
  baton.Wait();
  if (status != TSK_OK) {
    if (server) {
      Warning("KOLMSKT: fd=%d: sslAccept failed: %s (%u)\n", fd_, TSK_ReturnStatusToString(status),
              status);
    } else {
      Warning("KOLMSKT: %s: sslConn failed: %s (%u)\n", op, TSK_ReturnStatusToString(status),
              status);
    }
  }
  return status;
}
