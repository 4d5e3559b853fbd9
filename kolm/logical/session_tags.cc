// Request tags: the saved outcome of a tagged request, kept under the client's
// UUID and the tag in the metadata store's request-tag tree through the Tag
// caches, so that a resent request is answered instead of carried out again.
#include <cstring>

#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/logical/logical_context.h"
#include "kolm/chunkstore/chunk_store.h"

namespace KOLMLogical {

namespace {

// The store whose tree holds the tags, or null before the log is open.
KOLMChunkStore* TagStore(const LLog* log) { return log != nullptr ? log->MetaStore() : nullptr; }

// The store's UUID is part of the key, so equal client and tag pairs in two stores stay separate
// entries in the cache. The tag is taken as 32 bits although requests carry 16.
KOLMTagExtentCache::Key TagKey(const KOLMChunkStore* store, const ZARNUUID& client,
                               uint32_t tag) {
  KOLMTagExtentCache::Key key;
  key.store = store->GetUUID();
  key.treeKey = KOLMTagTreeKey::Make(client, tag);
  return key;
}

}  // namespace

// --- The log's primitives ---

TSK_ReturnStatus LLog::LookupTag(Txn* txn, const ZARNUUID& client, uint16_t tag,
                                 KOLMTagTreeVal* val) {
  // A hit is reported as TSK_EXISTS and a miss as TSK_NOT_FOUND; TSK_OK is never returned, so
  // callers must test for those two codes.
  KOLMChunkStore* store = TagStore(this);
  if (store == nullptr || txn == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMTagInterval found{};
  // The transaction's own tag cache is consulted along with the shared one and the tree, so a tag
  // saved or removed earlier in this transaction already counts.
  const TSK_ReturnStatus status = txn->cache.tag.StackedLookup(
      TagKey(store, client, tag), &shared_.tag, store->Tree<KOLMTagTree>(), &found);
  if (status != TSK_OK) {
    return status;
  }
  // A successful lookup may still yield an interval without a value, such as the unmapped one
  // RmTag writes. That is a miss, not an error.
  if (!found.defined()) {
    return TSK_NOT_FOUND;
  }
  uint8_t b[sizeof(ZARNUUID)];
  std::memcpy(b, &client, sizeof(b));
  Warning(
      "LOGTXN: %s: tag 0x%x / "
      "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%"
      "02hhx%02hhx exists: %s\n",
      server_ != nullptr ? server_->GetName() : "", tag, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
      b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
      TSK_ReturnStatusToString(found.value.status()));
  if (val != nullptr) {
    *val = found.value;
  }
  return TSK_EXISTS;
}

TSK_ReturnStatus LLog::SaveTag(Txn* txn, const ZARNUUID& client, uint16_t tag,
                               const KOLMTagTreeVal& val) {
  // Tested before the store, so a client without a UUID succeeds here even when no store is open,
  // and nothing is recorded for it.
  if (client.IsNone()) {
    return TSK_OK;  // an untagged client
  }
  KOLMChunkStore* store = TagStore(this);
  if (store == nullptr || txn == nullptr) {
    return TSK_INVALID_STATE;
  }
  const KOLMTagExtentCache::Key key = TagKey(store, client, tag);
  return txn->cache.tag.InsertInterval(key, KOLMTagInterval::Defined(key.treeKey, val),
                                       store->Tree<KOLMTagTree>());
}

TSK_ReturnStatus LLog::RmTag(Txn* txn, const ZARNUUID& client, uint16_t tag) {
  KOLMChunkStore* store = TagStore(this);
  if (store == nullptr || txn == nullptr) {
    return TSK_INVALID_STATE;
  }
  const KOLMTagExtentCache::Key key = TagKey(store, client, tag);
  // The end is exclusive. Widening before the addition lets the last tag work: 0xffff gives the
  // end 0x10000 instead of wrapping to 0.
  const KOLMTagTreeKey end = KOLMTagTreeKey::Make(client, static_cast<uint32_t>(tag) + 1);
  // Removal is itself an insert: an unmapped interval over this one tag goes into the
  // transaction's cache, and later lookups in the transaction stop there.
  return txn->cache.tag.InsertInterval(
      key, KOLMTagInterval::Range(key.treeKey, end, KOLMTagInterval::UNMAPPED),
      store->Tree<KOLMTagTree>());
}

// --- The session's operations ---

TSK_ReturnStatus Session::LookupTagStatus(const ZARNUUID& client, uint16_t tag, bool* found,
                                          TSK_ReturnStatus* saved, uint64_t* r0, uint64_t* r1) {
  *found = false;
  if (log == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMTagTreeVal val;
  const TSK_ReturnStatus status = log->LookupTag(this, client, tag, &val);
  // A miss is a normal answer here: TSK_OK with found left false. Any other code but TSK_EXISTS
  // means the state of the tag is unknown.
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  if (status != TSK_EXISTS) {
    return status;
  }
  *found = true;
  *saved = val.status();
  // Results are handed back only for a request that succeeded. After a saved failure r0 and r1
  // keep whatever the caller had in them.
  if (*saved == TSK_OK) {
    if (r0 != nullptr) {
      *r0 = val.result0();
    }
    if (r1 != nullptr) {
      *r1 = val.result1();
    }
  }
  return TSK_OK;
}

// True means the caller must answer with *saved and not carry the request out; on false *saved is
// left untouched.
bool Session::LookupTag(const ZARNUUID& client, uint16_t tag, TSK_ReturnStatus* saved,
                        uint64_t* r0, uint64_t* r1) {
  bool found = false;
  const TSK_ReturnStatus status = LookupTagStatus(client, tag, &found, saved, r0, r1);
  if (status != TSK_OK) {
    // Unknown whether the request ran: it must not run again, so its answer is the failure.
    Warning("LLOG: Failed to look-up tag 0x%x: %s\n", tag, TSK_ReturnStatusToString(status));
    *saved = status;
    return true;
  }
  return found;
}

bool Session::SaveTag(const ZARNUUID& client, uint16_t tag, TSK_ReturnStatus status,
                      const uint64_t* r0, const uint64_t* r1) {
  // Absent results are stored as 0, so a later lookup cannot tell them from a real 0.
  const KOLMTagTreeVal val =
      KOLMTagTreeVal::Make(status, r0 != nullptr ? *r0 : 0, r1 != nullptr ? *r1 : 0);
  const TSK_ReturnStatus s =
      log != nullptr ? log->SaveTag(this, client, tag, val) : TSK_INVALID_STATE;
  if (s != TSK_OK) {
    Warning("LLOG: Failed to save tag 0x%x / s: 0x%x: %s\n", tag, status,
            TSK_ReturnStatusToString(s));
    // Committed without its tag, a resent request would be carried out twice.
    if (forcedFailure == TSK_OK) {
      // Only the first failure is kept; a later one does not replace it.
      forcedFailure = s;
    }
    return false;
  }
  return true;
}

// Stops at the first tag that fails. Removals made before it are not undone here and stay in the
// transaction's cache. An empty list succeeds.
TSK_ReturnStatus Session::ClaimTags(const ZARNUUID& client, const std::vector<uint16_t>& tags) {
  if (log == nullptr) {
    return TSK_INVALID_STATE;
  }
  for (uint16_t tag : tags) {
    const TSK_ReturnStatus s = log->RmTag(this, client, tag);
    if (s != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

}  // namespace KOLMLogical
