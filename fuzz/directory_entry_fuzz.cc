// Directory entries as discovery reads them: the stored bytes made into an
// entry, then its payload read as each record discovery reads.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "kolm/manager/lodex.h"

// Stores the input as an entry's value, has LODEX_EntryBytes turn the entry into bytes, and hands
// the payload behind the header to one reader after another. The kind selects no reader, so each
// one also meets payloads shaped for the others. A reader may refuse the payload; only a broken
// length or count traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KOLMDirectoryEntry stored;
  // The mask keeps the kind within 0 to 127: a first byte of 0x85 gives 5. That byte also stays in
  // the value, and empty input gives kind 0 with an empty value.
  stored.kind = size > 0 ? data[0] & 0x7f : 0;
  stored.revision = 3;
  stored.value.assign(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (!LODEX_EntryBytes(stored, &bytes)) {
    return 0;
  }
  // Both pointers look into bytes, which must stay alive and unchanged until the last read.
  const auto* e = reinterpret_cast<const LODEXEntryHeader*>(bytes.data());
  const auto* payload = reinterpret_cast<const uint8_t*>(bytes.data()) + sizeof(LODEXEntryHeader);
  // Every read below takes payloadLen as its bound, so a larger value would let them run past the
  // string.
  if (e->payloadLen != bytes.size() - sizeof(LODEXEntryHeader)) {
    __builtin_trap();
  }
  LodexKolmEntry kolm{};
  // The record is released only after a successful read.
  if (ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexKolmEntryFields, payload, e->payloadLen,
                                  "LodexKolmEntry", &kolm) == TSK_OK) {
    ExprMsh_DeallocStructure(&exprDefaultAlloc, lodexKolmEntryFields, &kolm);
  }
  LodexHostnameEntry host{};
  if (ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexHostnameEntryFields, payload,
                                  e->payloadLen, "LodexHostnameEntry", &host) == TSK_OK) {
    ExprMsh_DeallocStructure(&exprDefaultAlloc, lodexHostnameEntryFields, &host);
  }
  LodexHostNodeEntry node{};
  if (ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexHostNodeEntryFields, payload,
                                  e->payloadLen, "LodexNodeEntry", &node) == TSK_OK) {
    ExprMsh_DeallocStructure(&exprDefaultAlloc, lodexHostNodeEntryFields, &node);
  }
  ZarnNetInterfaceEntry netif{};
  // An accepted record may hold exactly the maximum number of addresses, but not one more.
  if (ExprMsh_UmshSingleStructure(&exprDefaultAlloc, zarnNetInterfaceEntryFields, payload,
                                  e->payloadLen, "LodexNetInterfaceEntry", &netif) == TSK_OK &&
      netif.numIpAddresses.numIpAddresses > ZARN_NET_IF_MAX_IP_ADDRESSES) {
    __builtin_trap();
  }
  ZarnHealthStatus health{};
  ExprMsh_UmshSingleStructure(&exprDefaultAlloc, zarnHealthStatusFields, payload, e->payloadLen,
                              "LodexHealthStatusEntry", &health);
  LodexZarnFormatVersion version{};
  ExprMsh_UmshSingleStructure(&exprDefaultAlloc, lodexZarnFormatVersionFields, payload,
                              e->payloadLen, "LodexZarnFormatVersion", &version);
  ZARNUUID membership;
  ZARNUUID last;
  std::set<ZARNUUID> members;
  uint32_t elements = 0;
  LODEX_ReadMembership(payload, e->payloadLen, &membership, &last, &members, &elements);
  ZarnConfigurationPolicyState state{};
  // This record is read as an attribute list, unlike the single structures above.
  if (ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, zarnConfigurationPolicyStateFields,
                                      payload, e->payloadLen, "ZarnConfigurationPolicyState",
                                      &state) == TSK_OK) {
    ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyStateFields, &state);
  }
  return 0;
}
