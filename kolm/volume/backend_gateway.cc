/*
 * Fills objects of a tiered volume from a mock source, an S3 account or a host directory the first
 * time they are needed. InflateStubIfNeeded is the entry: it reads the stub state in a short
 * session, takes the object through BeginInflation, lets InflateOnce do the work in a second
 * session, and releases the object with EndInflation. A directory is filled with children that are
 * themselves marked stubbed, so the tree grows one level per use; a file is filled with its whole
 * contents. The mark "inflated" is written last, in the session that made the changes, so state
 * and contents share one outcome. The map of objects in work, the inflation counter and the S3
 * connect step share one mutex.
 */
#include "kolm/volume/backend_gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/settings.h"
#include "kolm/storage/sequential_io.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using kolmvol::UUIDBytes;

namespace KOLMStorageBackendNS {

namespace {

// Tuple-cache reservation of one inflation session.
constexpr uint64_t kInflateBytes = 204800;
// 33152 is 0100600 in octal: a regular file that its owner may read and write.
constexpr uint32_t kStubFileMode = 33152;
// Counted in bytes, so a UTF-8 name reaches the limit with fewer than 255 characters when some
// take several bytes.
constexpr size_t kMaxNameBytes = 255;
// The directories a mock volume gets under its root; they have no source, so each inflates to an
// empty directory.
const char* const kMockChildren[] = {"mockcsv", "mockdbs", "mockcass"};

KOLMFSContext* FS(Session* session) { return KOLMFSContext::Of(session->log->server()); }

// Null when the session is not attached to a server or the server has no gateway installed;
// callers must check for it.
BackendGateway* GatewayOf(Session* session) {
  if (session == nullptr || session->log == nullptr || session->log->server() == nullptr) {
    return nullptr;
  }
  return KOLMVolContext::Of(session->log->server())->GetStubGateway();
}

// A name as a log line may carry it: control bytes as "\xNN".
std::string Shown(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The test is on the unsigned value, so bytes from 0x80 up, as in UTF-8 names, pass unchanged.
    // The backslash is escaped too: a newline becomes \x0a and a real backslash \x5c, so the two
    // cannot be confused in the log.
    if (u < 0x20 || u == 0x7f || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Also logs the name it refuses, so call it once per entry. A refused name is left out of the
// listing and does not fail the inflation.
bool IsSkippable(const std::string& name) {
  if (BackendGateway::IsValidStubName(name)) {
    return false;
  }
  Log("STUBBACKEND: skipping '%s': not a valid file name\n", Shown(name).c_str());
  return true;
}

// TSK_EXISTS when `parent` has an entry `name`, looked up before a creation:
// a creation that finds the name taken has already changed the session's
// counters, and the inflation's session goes on to commit.
TSK_ReturnStatus CheckFree(Session* session, uint64_t parent, const std::string& name) {
  uint64_t objId = 0;
  uint32_t type = 0;
  const TSK_ReturnStatus status =
      KOLMLookupObjId(session, parent, name.c_str(), false, false, &objId, &type);
  if (status == TSK_OK) {
    return TSK_EXISTS;
  }
  // Not finding the name is the good case here; other lookup failures go back to the caller, which
  // then creates nothing.
  return status == TSK_NOT_FOUND ? TSK_OK : status;
}

// The creations of one inflation: an existing child counts as made.
bool Stop(TSK_ReturnStatus status) { return status != TSK_OK && status != TSK_EXISTS; }

// A single-part upload's ETag can be the MD5 of the body, 32 hex digits. A multipart one carries a
// dash and a part count, such as 32 digits followed by "-2", and fails the length test, so no MD5
// comparison is made for it.
bool IsSinglePartETag(const std::string& etag) {
  return etag.size() == 32 &&
         std::all_of(etag.begin(), etag.end(), [](char c) { return isxdigit(c) != 0; });
}

// Copies the reader into the file's node from offset 0, in the session.
TSK_ReturnStatus FillFile(Session* session, uint64_t objId,
                          KOLMSequentialReaderWriterNS::Reader* reader, uint64_t* copied) {
  *copied = 0;
  KOLMFSNodeCache::Entry* node = nullptr;
  // The node is taken for exclusive use within the session, because the writer changes it while it
  // copies. This is why a caller of InflateStubIfNeeded must not hold the node in a session of its
  // own.
  TSK_ReturnStatus status = session->FSGetExcl(objId, &node, true);
  if (status != TSK_OK) {
    return status;
  }
  KOLMArchiveWriter writer;
  writer.Init(FS(session), node, session, 0, objId);
  status = KOLMSequentialReaderWriterNS::KOLMReaderWriterCopy(&writer, reader, copied);
  // A copy that allocated no blocks, for instance from an empty source, leaves the block count
  // alone. After a failed copy the count is not touched either.
  if (status == TSK_OK && writer.allocatedBlks() != 0) {
    // The snapshot's block count follows the file's, as a write's does.
    status = KOLMUpdateSuperBlock(FS(session), session->curVolume, session->curSnapId, session, 0,
                                  writer.allocatedBlks());
  }
  return status;
}

}  // namespace

// Each setting falls back to the default already in HostSettings when it is absent. With a null
// server the S3 settings are still taken, but the gateway is installed nowhere.
TSK_ReturnStatus BackendGateway::Init(KOLMStoreContext* server) {
  server_ = server;
  KOLMS3BackendNS::HostSettings host;
  const KOLMSettings* settings = KOLMSettings_Get();
  host.endpoint = settings->GetString("s3Endpoint", host.endpoint);
  host.scheme = settings->GetString("s3Scheme", host.scheme);
  host.caPath = settings->GetString("s3CaPath", host.caPath);
  int64_t ms = 0;
  // Zero and negative timeouts are ignored and keep the default; the sign test also comes before
  // the cast, which would turn -1 into a huge unsigned value.
  if (settings->GetInt64("s3ConnectTimeoutMs", &ms) && ms > 0) {
    host.connectTimeoutMs = static_cast<uint64_t>(ms);
  }
  if (settings->GetInt64("s3RequestTimeoutMs", &ms) && ms > 0) {
    host.requestTimeoutMs = static_cast<uint64_t>(ms);
  }
  s3_.SetHostSettings(host);
  if (server != nullptr) {
    KOLMVolContext::Of(server)->SetStubGateway(this);
  }
  return TSK_OK;
}

TSK_ReturnStatus BackendGateway::Exit() {
  if (server_ != nullptr) {
    KOLMVolContext* context = KOLMVolContext::Of(server_);
    // The server's gateway is cleared only if it is still this one, so a gateway installed later
    // stays in place.
    if (context->GetStubGateway() == this) {
      context->SetStubGateway(nullptr);
    }
  }
  server_ = nullptr;
  return TSK_OK;
}

uint64_t BackendGateway::NumInflations() const {
  KOLMMutexGuard guard(mutex_);
  return numInflations_;
}

// The slash rule matters for more than creation: the inflations find the source again from the
// object's path, so one entry must be exactly one path component. NUL is refused because names are
// passed on with c_str(), which would cut them there.
bool BackendGateway::IsValidStubName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The null test on state must come before the std::string is built from it, since constructing one
// from a null pointer is undefined.
TSK_ReturnStatus BackendGateway::MarkStub(Session* session, uint64_t objId, const char* state) {
  if (session == nullptr || session->log == nullptr || session->log->server() == nullptr ||
      state == nullptr) {
    return TSK_INVALID_STATE;
  }
  return KOLM_XattrSet(FS(session), session, objId, kStubStateAttr, std::string(state), nullptr,
                       {});
}

TSK_ReturnStatus BackendGateway::CreateStubDir(Session* session, const std::string& name,
                                               const ObjInfo& parent) {
  uint64_t objId = 0;
  uint64_t inode = 0;
  // Checking first also protects an existing child: the function returns before MarkStub, so an
  // object that is already filled is not set back to stubbed.
  TSK_ReturnStatus status = CheckFree(session, parent.objId, name);
  if (status != TSK_OK) {
    return status;
  }
  status = KOLMCreateDir(FS(session), session->curVolume, session->curSnapId, session, parent.objId,
                         name.c_str(), parent.attr.uid, parent.attr.gid, parent.attr.mode, false,
                         &objId, &inode);
  if (status == TSK_OK) {
    status = MarkStub(session, objId, kStubStateStubbed);
  }
  return status;
}

TSK_ReturnStatus BackendGateway::CreateStubFile(Session* session, const std::string& name,
                                                const ObjInfo& parent) {
  uint64_t objId = 0;
  uint64_t inode = 0;
  TSK_ReturnStatus status = CheckFree(session, parent.objId, name);
  if (status != TSK_OK) {
    return status;
  }
  status = KOLMCreateFileWithTxn(FS(session), session, session->curVolume, session->curSnapId,
                                 parent.objId, name.c_str(), parent.attr.uid, parent.attr.gid,
                                 kStubFileMode, false, &objId, &inode);
  if (status == TSK_OK) {
    status = MarkStub(session, objId, kStubStateStubbed);
  }
  return status;
}

// Does not judge the text: null becomes an empty path, which ValidateDirConfig refuses later.
TSK_ReturnStatus BackendGateway::DecodeDirConfig(const char* text, DirConfig* config) {
  config->path = text != nullptr ? text : "";
  return TSK_OK;
}

TSK_ReturnStatus BackendGateway::ValidateDirConfig(const DirConfig& config) {
  struct stat st;
  // stat follows links, so the configured directory itself may be a symbolic link, unlike the
  // entries below it.
  if (config.path.empty() || stat(config.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

// Three outcomes return TSK_OK: an untiered volume leaves stubFlag and backendType at 0 in a fresh
// info; a tiered volume with an unmarked object sets backendType alone; a marked object sets
// stubFlag, state and the source configuration. InflateStubIfNeeded relies on the second case to
// report a volume as tiered even when the object needs nothing.
TSK_ReturnStatus BackendGateway::GetStubInfo(Session* session, uint64_t objId, StubInfo* info) {
  info->stubFlag = 0;
  KOLMVolSnapTreeValVolInfo vol;
  KOLMVolSnapTreeNS::VolSnapView view(session);
  TSK_ReturnStatus status = view.LookupVolume(session->curVolume, &vol);
  if (status != TSK_OK) {
    return status;
  }
  if (vol.backendType == kTypeNone) {
    return TSK_OK;
  }
  info->backendType = vol.backendType;
  status = KOLM_XattrGet(FS(session), session, objId, kStubStateAttr, &info->state);
  // An object without the attribute did not come from the source, so this is an ordinary result
  // and not an error.
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  if (status != TSK_OK) {
    return status;
  }
  info->stubFlag = 1;
  switch (vol.backendType) {
    case kTypeS3: {
      BackendGateway* gateway = GatewayOf(session);
      if (gateway != nullptr) {
        // The host's settings go in first and the volume's own configuration is decoded on top; in
        // the other order this assignment would overwrite what was decoded.
        info->s3Config = gateway->s3_.HostConfig();
      }
      return KOLMS3BackendNS::Backend::DecodeConfig(vol.backendConfig.c_str(), &info->s3Config);
    }
    case kTypeDir:
      return DecodeDirConfig(vol.backendConfig.c_str(), &info->dirConfig);
    case kTypeMock:
      return TSK_OK;
    default:
      return TSK_NOT_IMPLEMENTED;
  }
}

TSK_ReturnStatus BackendGateway::InflateStub(Session* session, uint64_t objId,
                                             const StubInfo& info) {
  const UUIDBytes u(session->curVolume);
  Log("STUBBACKEND: vol " KOLM_UUID_FMT " inflating objId=0x%" PRIx64 "\n", KOLM_UUID_ARGS(u),
      objId);
  ObjInfo obj;
  obj.objId = objId;
  // The attributes serve two ends: the type decides what may be fetched, and owner, group and mode
  // are handed down to the children.
  const TSK_ReturnStatus status =
      KOLMGetAttr(FS(session), session, objId, &obj.attr, &obj.type, nullptr, false);
  if (status != TSK_OK) {
    return status;
  }
  switch (info.backendType) {
    case kTypeMock:
      return InflateMockStub(session, info, obj);
    case kTypeS3:
      return InflateS3Stub(session, info, obj);
    case kTypeDir:
      return InflateDirStub(session, info, obj);
    default:
      return TSK_NOT_IMPLEMENTED;
  }
}

TSK_ReturnStatus BackendGateway::InflateMockStub(Session* session, const StubInfo& /*info*/,
                                                 const ObjInfo& obj) {
  if (obj.type != KOLM_OBJ_DIR) {
    return TSK_NOT_SUPPORTED;
  }
  // Below the root there is nothing to create, so any other directory is just marked inflated.
  if (obj.objId == KOLM_ROOT_OBJ_ID) {
    for (const char* name : kMockChildren) {
      const TSK_ReturnStatus status = CreateStubDir(session, name, obj);
      if (Stop(status)) {
        return status;
      }
    }
  }
  return MarkStub(session, obj.objId, kStubStateInflated);
}

// The depth of the object in the volume decides what is fetched: the root lists regions, one
// component lists the region's buckets, two list the bucket's keys, and three name an object whose
// body is read. For us-east-1/logs/a.txt, parts[0] is the region, parts[1] the bucket and parts[2]
// the key. Keys that contain a slash are skipped when the bucket is listed, so a key fits in one
// component.
TSK_ReturnStatus BackendGateway::InflateS3Stub(Session* session, const StubInfo& info,
                                               const ObjInfo& obj) {
  std::vector<std::string> parts;
  uint64_t parent = 0;
  TSK_ReturnStatus status = KOLM_GetObjPathVec(FS(session), session, obj.objId, false, &parts,
                                               &parent, KOLM_MAX_PATH_COMPONENTS);
  if (status != TSK_OK) {
    return status;
  }
  if (parts.empty()) {
    for (const std::string& region : s3_.Regions()) {
      status = CreateStubDir(session, region, obj);
      if (Stop(status)) {
        return status;
      }
    }
    return MarkStub(session, obj.objId, kStubStateInflated);
  }
  if (parts.size() > 3) {
    return TSK_NOT_SUPPORTED;
  }
  KOLMS3BackendNS::S3Conn conn;
  {
    // The transport's one-time start is not safe to race.
    KOLMMutexGuard guard(mutex_);
    status = s3_.Connect(parts[0], info.s3Config, &conn);
  }
  if (status != TSK_OK) {
    return status;
  }
  if (parts.size() == 1 || parts.size() == 2) {
    std::vector<std::string> names;
    status = parts.size() == 1 ? conn.ListBuckets(&names) : conn.ListObjects(parts[1], &names);
    if (status != TSK_OK) {
      return status;
    }
    for (const std::string& name : names) {
      if (IsSkippable(name)) {
        continue;
      }
      status = parts.size() == 1 ? CreateStubDir(session, name, obj)
                                 : CreateStubFile(session, name, obj);
      // TSK_EXISTS lets the loop go on, so a name that is already present does not stop the rest
      // of the listing.
      if (Stop(status)) {
        return status;
      }
    }
    return MarkStub(session, obj.objId, kStubStateInflated);
  }
  if (obj.type != KOLM_OBJ_FILE) {
    return TSK_NOT_SUPPORTED;
  }
  KOLMS3BackendNS::ObjectReader reader;
  status = conn.GetObject({parts[1], parts[2]}, &reader);
  if (status != TSK_OK) {
    return status;
  }
  // The reply is whole before any of it goes into the file: its length and,
  // for a single-part ETag, its MD5 must agree with its headers.
  const std::string where = Shown(parts[1] + "/" + parts[2]);
  // A negative length means there is none to compare, and the cast is made only after that test.
  if (reader.ContentLength() >= 0 &&
      static_cast<uint64_t>(reader.ContentLength()) != reader.BodyBytes()) {
    Log("STUBBACKEND: ERROR: object %s: %" PRIu64 " bytes read, Content-Length %" PRId64 "\n",
        where.c_str(), reader.BodyBytes(), reader.ContentLength());
    return TSK_READ_ERROR;
  }
  if (IsSinglePartETag(reader.ETag())) {
    std::string etag = reader.ETag();
    // The digests are compared as strings, so the ETag's hex digits are put in lower case first.
    std::transform(etag.begin(), etag.end(), etag.begin(),
                   [](char c) { return static_cast<char>(tolower(c)); });
    if (reader.BodyMd5() != etag) {
      Log("STUBBACKEND: ERROR: object %s: MD5 %s differs from ETag %s\n", where.c_str(),
          reader.BodyMd5().c_str(), etag.c_str());
      return TSK_READ_ERROR;
    }
  }
  uint64_t copied = 0;
  status = FillFile(session, obj.objId, &reader, &copied);
  if (status != TSK_OK) {
    return status;
  }
  // Checks the other half of the way: the reply was complete, and now all of it must have reached
  // the file. Returning an error here also keeps the object from being marked inflated.
  if (copied != reader.BodyBytes()) {
    Log("STUBBACKEND: ERROR: object %s: %" PRIu64 " bytes copied of %" PRIu64 "\n", where.c_str(),
        copied, reader.BodyBytes());
    return TSK_READ_ERROR;
  }
  return MarkStub(session, obj.objId, kStubStateInflated);
}

TSK_ReturnStatus BackendGateway::InflateDirStub(Session* session, const StubInfo& info,
                                                const ObjInfo& obj) {
  if (obj.type != KOLM_OBJ_DIR && obj.type != KOLM_OBJ_FILE) {
    return TSK_NOT_SUPPORTED;
  }
  std::string path;
  TSK_ReturnStatus status = KOLM_GetObjPath(FS(session), session, obj.objId, false, &path);
  if (status != TSK_OK) {
    return status;
  }
  // With a configured path of /srv/data and an object path of docs/a.txt, the source is
  // /srv/data/docs/a.txt. Nothing else records where a stub came from.
  const std::string source = info.dirConfig.path + "/" + path;
  const UUIDBytes u(session->curVolume);
  Log("STUBBACKEND: vol " KOLM_UUID_FMT " inflating path=%s\n", KOLM_UUID_ARGS(u),
      Shown(source).c_str());
  status = obj.type == KOLM_OBJ_DIR ? InflateDirStubTypeDir(session, info, obj, source)
                                    : InflateDirStubTypeFile(session, info, obj, source);
  if (status == TSK_OK) {
    status = MarkStub(session, obj.objId, kStubStateInflated);
  }
  return status;
}

TSK_ReturnStatus BackendGateway::InflateDirStubTypeDir(Session* session, const StubInfo& info,
                                                       const ObjInfo& obj,
                                                       const std::string& sourcePath) {
  // Checks the configured top directory, not sourcePath, which opendir tests next.
  if (ValidateDirConfig(info.dirConfig) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  DIR* dir = opendir(sourcePath.c_str());
  if (dir == nullptr) {
    return TSK_BAD_PARAM;
  }
  std::vector<std::string> entries;
  // readdir returns null both at the end and on an error; errno cleared beforehand tells them
  // apart. It is saved before closedir, which may change it.
  errno = 0;
  while (const dirent* e = readdir(dir)) {
    entries.emplace_back(e->d_name);
  }
  const int listErrno = errno;
  closedir(dir);
  if (listErrno != 0) {
    return TSK_BAD_PARAM;
  }
  // The order of readdir is unspecified; sorting makes the children get created in the same order
  // for the same set of names. The listing is complete and closed by now, so the early returns
  // below leak no handle.
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    if (entry == "." || entry == "..") {
      continue;
    }
    Warning("Handling file '%s'\n", Shown(entry).c_str());
    if (IsSkippable(entry)) {
      continue;
    }
    const std::string child = sourcePath + "/" + entry;
    struct stat st;
    // lstat looks at the entry itself, so a link is recognized as one and skipped instead of being
    // taken for its target.
    if (lstat(child.c_str(), &st) != 0) {
      return KOLMWrapErrno(errno);
    }
    // Stays TSK_OK for the kinds that are only logged, so the loop moves on to the next entry.
    TSK_ReturnStatus status = TSK_OK;
    if (S_ISREG(st.st_mode)) {
      status = CreateStubFile(session, entry, obj);
    } else if (S_ISDIR(st.st_mode)) {
      status = CreateStubDir(session, entry, obj);
    } else if (S_ISLNK(st.st_mode)) {
      Log("STUBBACKEND: skipping '%s': a symbolic link\n", Shown(child).c_str());
    } else {
      Log("STUBBACKEND: skipping '%s': not a regular file or directory\n", Shown(child).c_str());
    }
    if (Stop(status)) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus BackendGateway::InflateDirStubTypeFile(Session* session, const StubInfo& /*info*/,
                                                        const ObjInfo& obj,
                                                        const std::string& sourcePath) {
  // Not blocking on a FIFO put in the file's place; links are not followed.
  const int fd = open(sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      Log("STUBBACKEND: skipping '%s': a symbolic link\n", Shown(sourcePath).c_str());
      return TSK_NOT_SUPPORTED;
    }
    return KOLMWrapErrno(errno);
  }
  struct stat st;
  // Looks at the opened descriptor and not at the path again, so type and size belong to the very
  // file that is read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return KOLMWrapErrno(e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    Log("STUBBACKEND: skipping '%s': not a regular file or directory\n", Shown(sourcePath).c_str());
    return TSK_NOT_SUPPORTED;
  }
  // On success the stream owns the descriptor and fclose closes both; on failure the descriptor is
  // still this function's to close. errno is saved first because close may change it.
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    const int e = errno;
    close(fd);
    return KOLMWrapErrno(e);
  }
  KOLMSequentialReaderWriterNS::SystemReader reader(stream);
  uint64_t copied = 0;
  TSK_ReturnStatus status = FillFile(session, obj.objId, &reader, &copied);
  // A file that changes length while it is copied is refused: if it had 4096 bytes when opened and
  // only 1000 could be read, the inflation fails and the object is not marked inflated.
  if (status == TSK_OK && copied != static_cast<uint64_t>(st.st_size)) {
    Log("STUBBACKEND: ERROR: %s: %" PRIu64 " bytes read, the file had %" PRId64 "\n",
        Shown(sourcePath).c_str(), copied, static_cast<int64_t>(st.st_size));
    status = TSK_READ_ERROR;
  }
  // The stream is closed on every path from here, but a close error is reported only when nothing
  // failed earlier.
  if (fclose(stream) != 0 && status == TSK_OK) {
    status = KOLMWrapErrno(errno);
  }
  return status;
}

// ---- The check before a use ------------------------------------------------------

bool BackendGateway::BeginInflation(const ZARNUUID& volume, uint64_t objId) {
  KOLMMutexGuard guard(mutex_);
  const auto key = std::make_pair(volume, objId);
  // Presence of the key is what marks an object as taken; the stored bool is not read.
  if (inflating_.count(key) == 0) {
    inflating_[key] = true;
    return true;
  }
  // One condition serves all objects, so a wakeup may concern another one and the key must be
  // tested again. A waiter returns false without taking the object, even though it is free at that
  // moment.
  while (inflating_.count(key) != 0) {
    done_.Wait(&mutex_);
  }
  return false;
}

void BackendGateway::EndInflation(const ZARNUUID& volume, uint64_t objId) {
  KOLMMutexGuard guard(mutex_);
  inflating_.erase(std::make_pair(volume, objId));
  // Broadcast, because waiters for different objects share the condition and a single wakeup could
  // reach the wrong one.
  done_.Broadcast(&mutex_);
}

TSK_ReturnStatus BackendGateway::InflateOnce(KOLMStoreContext* server, const ZARNUUID& volume,
                                             uint64_t objId) {
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(KOLMVolContext::Of(server),
                                                                  volume, 0, &s, kInflateBytes);
  StubInfo info;
  if (status == TSK_OK) {
    // Looked at again under the gate: an inflation that just ended is seen.
    status = GetStubInfo(&s, objId, &info);
  }
  // The state may have changed between the caller's look and BeginInflation; without this second
  // test the object would be fetched twice.
  if (status == TSK_OK && info.stubFlag != 0 && info.state == kStubStateStubbed) {
    {
      KOLMMutexGuard guard(mutex_);
      // Counted before the fetch, so failed attempts are included. The guard's block ends before
      // InflateStub, since the S3 path takes the same mutex to connect.
      ++numInflations_;
    }
    status = InflateStub(&s, objId, info);
  }
  return s.End(status);
}

TSK_ReturnStatus BackendGateway::InflateStubIfNeeded(KOLMStoreContext* server,
                                                     const ZARNUUID& volume, uint64_t snapId,
                                                     uint64_t objId, bool* tiered) {
  if (server == nullptr || snapId != 0) {
    // Snapshots keep what was fetched when they were taken.
    return TSK_OK;
  }
  BackendGateway* gateway = KOLMVolContext::Of(server)->GetStubGateway();
  if (gateway == nullptr) {
    return TSK_OK;
  }
  // Two callers may both see "stubbed". One takes the object; the other waits and starts over with
  // a new session. If the first succeeded, the second now reads "inflated" and returns; if it
  // failed, the state is still "stubbed" and the second tries the fetch itself.
  for (;;) {
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(KOLMVolContext::Of(server), volume, 0, &s, 0);
    StubInfo info;
    if (status == TSK_OK) {
      status = GetStubInfo(&s, objId, &info);
    }
    // The looking session is ended before any waiting or inflating, so this call holds nothing
    // that the inflation's own session needs.
    status = s.End(status);
    if (status == TSK_OK && tiered != nullptr) {
      *tiered = info.backendType != kTypeNone;
    }
    if (status != TSK_OK || info.stubFlag == 0 || info.state != kStubStateStubbed) {
      return status;
    }
    if (!gateway->BeginInflation(volume, objId)) {
      // Another caller's inflation ended: see what it left.
      continue;
    }
    status = gateway->InflateOnce(server, volume, objId);
    // Must follow every BeginInflation that returned true, whatever the result; a key left in the
    // map would make later callers for this object wait forever.
    gateway->EndInflation(volume, objId);
    return status;
  }
}

// The session supplies just the server, volume and snapshot id; one opened at a snapshot, with a
// nonzero id, therefore returns at once.
TSK_ReturnStatus BackendGateway::InflateStubIfNeeded(Session* session, uint64_t objId) {
  if (session == nullptr || session->log == nullptr || session->log->server() == nullptr) {
    return TSK_INVALID_STATE;
  }
  return InflateStubIfNeeded(session->log->server(), session->curVolume, session->curSnapId, objId);
}

}  // namespace KOLMStorageBackendNS
