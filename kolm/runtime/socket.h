// KOLMSocket: one stream connection (TCP, Unix-domain or vsock) bound to a
// fiber manager's event loop, plain until an explicit TLS handshake. Every
// transport operation runs on that loop's thread; callers (fibers or plain
// threads) wait where the operation needs a result. Operations are safe from
// any thread, but read callbacks and write completions run on the loop thread
// and must neither block nor call the operations that wait (all but SetReadCB
// and IsReadPaused). A socket that was opened is closed (Close, Exit or its
// destructor) before the fiber runtime exits. Messages start with "KOLMSKT: ".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kolm/runtime/function.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

// The socket exception of an asio or TLS error: end of stream (also a TLS
// stream cut without close_notify) is END_OF_FILE, a cancelled operation
// (the socket was closed locally) NOT_OPEN, a TLS failure SSL_ERROR, and any
// other system error carries its errno.
KOLMSocketException KOLMSocketExceptionFromError(const boost::system::error_code& ec);
// KOLMWrapSocketError of the above.
TSK_ReturnStatus KOLMSocketStatusFromError(const boost::system::error_code& ec);

// Runs `fn` at once when the caller is on manager `managerIdx`'s thread (inside
// a fiber or not), else queues it on that manager's loop and waits until it has
// run (a fiber without blocking its manager).
void KOLMRunInEventBaseThreadAndWait(int managerIdx, KOLMUniqueFunction fn);

class KOLMSocket {
 public:
  // Supplies the buffer the next read fills and its length (both non-zero).
  using GetBufferCB = std::function<void(void** buffer, size_t* length)>;
  // That many bytes have arrived in the buffer last supplied.
  using DataAvailableCB = std::function<void(size_t bytes)>;
  // Reading has ended: TSK_RETRY for the end of the stream, else the error.
  using ReadErrorCB = std::function<void(TSK_ReturnStatus status)>;
  using WriteDoneCB = std::function<void(TSK_ReturnStatus status)>;

  KOLMSocket();
  ~KOLMSocket();
  KOLMSocket(const KOLMSocket&) = delete;
  KOLMSocket& operator=(const KOLMSocket&) = delete;

  // A fresh, closed connection object (any earlier connection is ended first).
  void Init();
  // Takes over an accepted, connected descriptor on manager `managerIdx`. On
  // failure the socket stays closed and the descriptor stays the caller's.
  TSK_ReturnStatus InitFromFD(int fd, int managerIdx);
  // TCP connection to the numeric address `host`; `timeoutMs` 0 waits as long
  // as the system does.
  // REQUIRES: not called on manager `managerIdx`'s thread outside a fiber.
  TSK_ReturnStatus Connect(uint32_t managerIdx, const std::string& host, uint16_t port,
                           uint32_t timeoutMs);

  // REQUIRES: called before StartReading or on the loop thread.
  void SetReadCB(GetBufferCB getBuffer, DataAvailableCB dataAvailable, ReadErrorCB readError);
  void StartReading();
  // Ends reading: a reader that has not seen the end or an error (and is not
  // paused) gets readError(TSK_RETRY) first; then the callbacks are dropped.
  void StopReading();
  // No read callback runs between PauseReading and ResumeReading; data that
  // arrives meanwhile waits for ResumeReading.
  void PauseReading();
  void ResumeReading();
  bool IsReadPaused() const;

  // Queues a write of the whole buffer; `done` gets its status. Writes go out
  // in the order queued.
  // REQUIRES: the buffer stays alive until `done` runs.
  void Write(const void* data, size_t length, WriteDoneCB done);
  // REQUIRES: not called on the loop thread outside a fiber.
  TSK_ReturnStatus WriteSync(const void* data, size_t length);
  // Later writes fail; queued ones still go out, then the peer sees the end of
  // the stream (a TLS stream ends without close_notify).
  void StopWriting();
  // Closes the connection once: a reading reader gets readError(TSK_RETRY),
  // queued writes fail with the not-connected status, and the descriptor is
  // closed unless detached.
  void Close();
  // Hands the descriptor back: closing and destroying leave it open.
  void Detach();
  void Exit();

  bool IsNull() const;
  bool IsEncrypted(std::string* version, std::string* cipher);
  // Certificate and key (PEM files) into the TLS context: on the hypervisor
  // host the host's files, elsewhere the files named by the settings
  // kolmTLSCert and kolmTLSPkey. 0, EINVAL without a transport, ENOKEY when
  // they cannot be loaded.
  int LoadCertKeyPair();
  // Server and client side of the TLS handshake (TLS 1.2 or later). With
  // `verifyPeer` the peer must present a certificate that the TLS library
  // accepts, except that no trusted issuer is needed, and whose SHA-1
  // thumbprint is on the process's allow-list (KOLMCertThumbprints_Get).
  // A zero timeout waits without limit.
  // REQUIRES: not called on the loop thread outside a fiber.
  TSK_ReturnStatus TLSAccept(std::chrono::milliseconds timeout, bool verifyPeer);
  TSK_ReturnStatus TLSConnect(std::chrono::milliseconds timeout, bool verifyPeer);

  int fd() const { return fd_; }
  int managerIdx() const { return managerIdx_; }

  struct SocketImpl;

 private:
  TSK_ReturnStatus Handshake(bool server, std::chrono::milliseconds timeout, bool verifyPeer,
                             const char* op);
  bool HasTransport() const;
  void RunInEventBaseThreadAndWait(KOLMUniqueFunction fn) {
    KOLMRunInEventBaseThreadAndWait(managerIdx_, std::move(fn));
  }

  int fd_ = -1;
  int managerIdx_ = 0;
  // Set under mutex_; atomic so that the unlocked checks are well defined.
  std::atomic<bool> closed_{true};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> stopWriting_{false};
  KOLMMutex mutex_;
  std::shared_ptr<SocketImpl> impl_;
};
