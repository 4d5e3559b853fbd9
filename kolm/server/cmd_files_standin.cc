// Handlers of the file and file-data commands, whose work is not built yet: each answers with
// one line naming the command and TSK_NOT_IMPLEMENTED.
#include "kolm/server/server.h"

// files and directories
TSK_ReturnStatus KOLMServer::CmdStatFS(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
// CmdNotBuilt receives the stream and the parsed arguments unchanged, and its return value becomes
// the status of the handler. The handler passes no name of its own, so CmdNotBuilt has only the
// arguments and the server to name the command from.
TSK_ReturnStatus KOLMServer::CmdStat(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
TSK_ReturnStatus KOLMServer::CmdLink(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
TSK_ReturnStatus KOLMServer::CmdMakeDir(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdDeleteObj(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// The arguments are not looked at here, so a malformed command is passed on just like a
// well-formed one.
TSK_ReturnStatus KOLMServer::CmdTouchFiles(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdMakeDevNode(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdListDir(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdListXattr(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdDeleteXattr(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdGetXattr(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// This handler stores nothing before it answers, so there is no partial state to undo when the
// caller sees the status.
TSK_ReturnStatus KOLMServer::CmdSetXattr(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdRename(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
TSK_ReturnStatus KOLMServer::CmdFileExtInfo(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdGetObjId(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}

// file data
TSK_ReturnStatus KOLMServer::CmdRead(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
// The status has to reach the caller: a success returned here would let a client take data as
// written that was never stored.
TSK_ReturnStatus KOLMServer::CmdWrite(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
TSK_ReturnStatus KOLMServer::CmdTruncate(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdUnmap(FILE* out, KOLMArgs* args) { return CmdNotBuilt(out, args); }
TSK_ReturnStatus KOLMServer::CmdCloneFile(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
