// The manager's command interpreter: the tool's command list and prompt, one
// command line, and the forwarding to a daemon.

#include <histedit.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kolm/manager/control_client.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/manager.h"
#include "kolm/manager/secret_mask.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/util.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_help_table.h"
#include "kolm/server/server.h"

namespace {

// Shared by the line editor, through PromptFn, and by HandleAllCmds, which prints it before each
// echoed command so that batch output reads like a typed session.
const char kPrompt[] = "kolm> ";

const char* PromptFn(EditLine*) { return kPrompt; }

// Narrows the half-open range [b, e) from both ends: "  getstat \n" ends with b = 2 and e = 9, so
// substr(2, 7) gives "getstat". Text of nothing but white space, or none, leaves b == e and yields
// an empty string. The casts are needed because isspace is undefined for a negative char, which a
// non-ASCII byte can be.
std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) {
    b++;
  }
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) {
    e--;
  }
  return s.substr(b, e - b);
}

}  // namespace

// HandleCmd compares the first token with these words exactly, case included, and passes a word
// that is not listed on to a store's server. Adding a word here therefore hides a server command
// of the same name. The table is a function-local static, built on the first call, so the returned
// reference and pointers to its entries stay valid between calls.
const std::vector<KOLMManager::CmdEntry>& KOLMManager::CmdTable() {
  using M = KOLMManager;
  static const std::vector<CmdEntry> table = {
      {"getstat", &M::CmdGetStat},
      {"deleteinstance", &M::CmdDeleteInstance},
      {"faultinj", &M::CmdAddFaultInj},
      {"format", &M::CmdFormat},
      {"help", &M::CmdHelp},
      {"setloglevel", &M::CmdSetLogLevel},
      {"settracelevel", &M::CmdSetTraceLevel},
      {"setmtimeinterval", &M::CmdSetMtimeInterval},
      {"stop!", &M::CmdStop},
      {"fsmonkey-posix", &M::CmdNotYet},
      {"mallinfo", &M::CmdMallInfo},
      {"dumpmeta", &M::CmdDumpMeta},
      {"enableRefTreeLite", &M::CmdEnableRefTreeLite},
      {"fsck", &M::CmdFsck},
      {"9punlink", &M::CmdNotYet},
      {"crossfd", &M::CmdCrossFd},
      {"list-fibers", &M::CmdListFibers},
      {"enable-debug", &M::CmdEnableDebug},
      {"dump-fids", &M::CmdDumpFids},
      {"channeltest", &M::CmdNotYet},
      {"fibertest", &M::CmdNotYet},
      {"mergetest", &M::CmdNotYet},
      {"test-proxy-recovery", &M::CmdNotYet},
      {"test-proxy", &M::CmdNotYet},
      {"test-proxy-snap", &M::CmdNotYet},
      {"test-proxy-conns", &M::CmdNotYet},
      {"test-proxy-abort", &M::CmdNotYet},
      {"tcpperftest", &M::CmdNotYet},
      {"testasyncnetrw", &M::CmdNotYet},
      {"testgateway", &M::CmdNotYet},
      {"test9pperf", &M::CmdNotYet},
      {"buffitortest", &M::CmdNotYet},
      {"asyncwrappertest", &M::CmdNotYet},
      {"mergeextenttest", &M::CmdNotYet},
      {"test-proxy-perf", &M::CmdNotYet},
      {"hash-perf", &M::CmdNotYet},
      {"ring-perf", &M::CmdNotYet},
  };
  return table;
}

// Words bound to this handler are answered here and do not reach a server. Reading tokens[0]
// relies on HandleCmd having turned away an empty token list before the lookup.
TSK_ReturnStatus KOLMManager::CmdNotYet(FILE* out, KOLMArgs* args) {
  LogWithFile(out, "Command '%s' is not available in this build.\n", args->tokens[0].c_str());
  return TSK_NOT_IMPLEMENTED;
}

// Row 0 of the help table is a heading and is printed on every successful call. With no argument
// the other rows follow, else just the first row whose name equals the argument. An unknown name
// matches nothing, so the heading alone is printed and the result is still TSK_OK. With -s the
// descriptions of the commands and the blank lines between them are left out.
TSK_ReturnStatus KOLMManager::CmdHelp(FILE* out, KOLMArgs* args) {
  const bool condensed = KOLMGetOpt(args, "s");
  std::string wanted;
  KOLMGetArgStr(args, 0, "", &wanted);
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, "arg cannot be more than one command\n");
    return TSK_BAD_PARAM;
  }
  const uint64_t count = KOLMGetArgNonOptCount(args);
  const KOLMCmdHelpEntry& header = KOLMCmdHelpTable[0];
  LogWithFile(out, "%s %s\n", header.name, "");
  LogWithFile(out, "%s\n", header.description);
  auto print = [&](const KOLMCmdHelpEntry& row) {
    LogWithFile(out, "%s %s\n", row.name, row.usage);
    if (!condensed && row.description != nullptr) {
      LogWithFile(out, "%s", row.description);
    }
  };
  // Starts after the heading row and runs until a row whose name is null, so the table must keep
  // that terminator.
  for (size_t i = 1; KOLMCmdHelpTable[i].name != nullptr; i++) {
    const KOLMCmdHelpEntry& row = KOLMCmdHelpTable[i];
    if (count == 0) {
      if (i > 1 && !condensed) {
        LogWithFile(out, "\n");
      }
      print(row);
    } else if (wanted == row.name) {
      print(row);
      break;
    }
  }
  return TSK_OK;
}

// Asks for the exit and returns at once; HandleCmd still reports the status and flushes the output
// afterwards.
TSK_ReturnStatus KOLMManager::CmdStop(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  RequestExit();
  return TSK_OK;
}

// An interactive session counts as a success whatever its commands returned, while a batch run
// passes on its first failure, which Body turns into exit code 1.
TSK_ReturnStatus KOLMManager::HandleCmds() {
  if (interactive) {
    HandleInteractiveCmds();
    return TSK_OK;
  }
  return HandleAllCmds();
}

// Stops at the first command whose status, after expectFailure has been applied, is not TSK_OK;
// the commands after it are not run. An empty list gives TSK_OK.
TSK_ReturnStatus KOLMManager::HandleAllCmds() {
  for (const Command& c : commands) {
    // Only the echo is masked: HandleCmd below needs the real text to run the command.
    printf("%s%s\n", kPrompt, KOLMMaskCommandSecrets(c.text).c_str());
    fflush(stdout);
    const TSK_ReturnStatus status = HandleCmd(c.text, c.expectFailure, stdout);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// `line` has no lock; the two batons pass it back and forth. The editor fills it, posts lineReady
// and leaves it alone until lineDone is posted, and this fiber reads it only between those two
// posts.
void KOLMManager::HandleInteractiveCmds() {
  // The editor runs on a helper thread (its terminal set-up needs more stack
  // than a fiber has); each line it reads is run here, on the calling fiber,
  // before the editor reads the next.
  std::string line;
  // Tells the two meanings of lineReady apart: with `ended` set, the post carries no line and the
  // loop below stops.
  std::atomic<bool> ended{false};
  KOLMBaton lineReady;
  KOLMBaton lineDone;
  // Called before the thread is created because a new thread inherits the signal mask of its
  // creator; the matching call follows once the thread exists.
  KOLMHelperThreadSignalMask();
  std::thread editor([&] {
    EditLine* el = el_init("kolmtool", stdin, stdout, stderr);
    // If either set-up step fails, the thread skips the editing loop but still reaches the
    // clean-up and the last post, so the calling fiber is not left waiting.
    History* hist = el != nullptr ? history_init() : nullptr;
    if (el == nullptr || hist == nullptr) {
      Log("MNGR: Error: Could not initialize history\n");
    } else {
      el_set(el, EL_PROMPT, &PromptFn);
      el_set(el, EL_EDITOR, "emacs");
      HistEvent ev;
      history(hist, &ev, H_SETSIZE, 100);
      history(hist, &ev, H_SETUNIQUE, 1);
      el_set(el, EL_HIST, history, hist);
      for (;;) {
        int count = 0;
        const char* raw = el_gets(el, &count);
        // el_gets gives null at end of input or on an error. The newline moves the terminal off
        // the prompt line before the session ends.
        if (raw == nullptr || count <= 0) {
          printf("\n");
          fflush(stdout);
          break;
        }
        const std::string trimmed = Trim(raw);
        if (trimmed.empty()) {
          continue;
        }
        if (trimmed == "quit" || trimmed == "q") {
          break;
        }
        // Blank lines and the quit words have been dealt with above, so they do not enter the
        // history. The raw text, not the trimmed one, is stored.
        history(hist, &ev, H_ENTER, raw);
        line = trimmed;
        // Must come before lineReady.Post. Once that post is made the fiber may finish the command
        // and post lineDone at any moment; a reset after it could wipe out that post and leave the
        // wait below hanging.
        lineDone.Reset();
        lineReady.Post();
        lineDone.Wait();
      }
    }
    if (hist != nullptr) {
      history_end(hist);
    }
    if (el != nullptr) {
      el_end(el);
    }
    // Set before the post, so that the fiber woken by it sees the flag and does not run the
    // previous line again.
    ended = true;
    lineReady.Post();
  });
  KOLMHelperThreadSignalUnmask();
  for (;;) {
    lineReady.Wait();
    if (ended) {
      break;
    }
    // Reset before lineDone is posted: until then the editor cannot post again, so no wake-up is
    // lost. Resetting after that post could erase the signal for the next line.
    lineReady.Reset();
    // The status is dropped on purpose of continuing: a failed command has printed its message,
    // and the session goes on to the next line.
    HandleCmd(line, false, stdout);
    lineDone.Post();
  }
  // The thread uses this function's locals by reference, so it must have finished before they go
  // out of scope.
  editor.join();
}

// Runs one line either in this process or, in a tool given a control socket, by forwarding it to
// the daemon. A local command is looked up in CmdTable first and then offered to the server of the
// chosen store. With expectFailure the outcome is inverted: TSK_OK becomes TSK_FAILURE and any
// other status becomes TSK_OK.
TSK_ReturnStatus KOLMManager::HandleCmd(const std::string& line, bool expectFailure, FILE* out) {
  // Logs and messages below use this masked form; parsing and forwarding use `line`.
  const std::string shown = KOLMMaskCommandSecrets(line);
  Log("MNGR: Handling cmd '%s'\n", shown.c_str());
  if (!IsDaemon() && !params.socket.empty()) {
    TSK_ReturnStatus status = HandleControlCmd(line, out);
    if (expectFailure) {
      status = status == TSK_OK ? TSK_FAILURE : TSK_OK;
    }
    return status;
  }
  KOLMArgs args;
  TSK_ReturnStatus status = KOLMPrepareArgs(line, &args);
  // A line without tokens becomes an error here, which is what makes tokens[0] valid further down
  // and in the handlers.
  if (status == TSK_OK && args.tokens.empty()) {
    status = TSK_NOT_FOUND;
  }
  ZARNUUID root;
  if (status == TSK_OK) {
    // Read before the command word is looked up, so a failure to read this option also stops
    // commands that need no store.
    status = KOLMGetOptUUID(&args, "rootMCSUUID", GetRootUUID(), &root);
  }
  if (status == TSK_OK) {
    const std::string& word = args.tokens[0];
    const CmdEntry* entry = nullptr;
    for (const CmdEntry& e : CmdTable()) {
      if (word == e.word) {
        entry = &e;
        break;
      }
    }
    if (entry != nullptr) {
      status = (this->*entry->fn)(out, &args);
    } else {
      // With layered file systems a store's upper-layer server is asked
      // first: the plain one only holds its backing file.
      KOLMServer* server = params.enableLayeredFs ? controller->FindServer(root, true) : nullptr;
      // Reached with null both when layered file systems are off and when no upper-layer server
      // was found.
      if (server == nullptr) {
        server = FindServer(root);
      }
      if (server != nullptr) {
        const KOLMUUIDText text(root);
        Warning("MNGR: %s: dispatching cli cmd '%s', refLite: %d\n", text.text, shown.c_str(),
                (server->GetFeatureBits() & 1) != 0 ? 1 : 0);
        status = server->HandleCmd(out, &args);
        // Gives back the reference that came with the lookup; `server` must not be used after
        // this.
        server->DecRefCount();
      } else {
        // No handler and no server to ask.
        status = TSK_NOT_FOUND;
      }
    }
  }
  // Leaves early, so this command gets no status line, no flush and no expectFailure inversion.
  // The whole line is compared, not just the first word.
  if (line == "crossfd") {
    Log("MNGR: cmd crossfd completed. Returning\n");
    return status;
  }
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to handle command '%s': %s\n", shown.c_str(),
                TSK_ReturnStatusToString(status));
  }
  // A daemon's reply has to end with this line, since KOLMManagerReplyStatus reads the outcome
  // from it at the other end. The wording, the 0x prefix and the space after the number must stay
  // in step with that parser.
  if (IsDaemon()) {
    Log("MNGR: cmd '%s' completed with: %s\n", shown.c_str(), TSK_ReturnStatusToString(status));
    LogWithFile(out, "%s 0x%x -- %s\n", "Server command status:", status,
                TSK_ReturnStatusToString(status));
  }
  if (out != nullptr) {
    fflush(out);
  }
  if (expectFailure) {
    status = status == TSK_OK ? TSK_FAILURE : TSK_OK;
  }
  return status;
}

// Reads the status from the last line of a reply. For "done\nServer command status: 0x5 -- x\n"
// the newline found is at 4, the last line begins at 5, the marker takes 25 characters and the
// digits at 30 give 5. When it returns false, *status is left as it was.
bool KOLMManagerReplyStatus(const std::string& reply, TSK_ReturnStatus* status) {
  static const char kMarker[] = "Server command status: 0x";
  if (reply.empty() || reply.back() != '\n') {
    return false;
  }
  // Searching from size() - 2 skips the newline that ends the reply. For a reply of a single
  // newline the subtraction wraps to npos, the search finds position 0 and begin is 1, the end of
  // the string, where compare is still allowed and finds no match.
  const size_t start = reply.rfind('\n', reply.size() - 2);
  const size_t begin = start == std::string::npos ? 0 : start + 1;
  if (reply.compare(begin, sizeof kMarker - 1, kMarker) != 0) {
    return false;
  }
  const char* digits = reply.c_str() + begin + sizeof kMarker - 1;
  char* end = nullptr;
  const unsigned long value = strtoul(digits, &end, 16);
  // Rejects a marker with no number after it, a number not followed by a space, and a value that
  // does not fit in 32 bits.
  if (end == digits || *end != ' ' || value > UINT32_MAX) {
    return false;
  }
  *status = static_cast<TSK_ReturnStatus>(value);
  return true;
}

// Connects only when the client is not connected already, so successive commands can share one
// connection. Failures to connect are reported on `out`; a failed send is only returned.
TSK_ReturnStatus KOLMManager::HandleControlCmd(const std::string& line, FILE* out) {
  if (!ctrlClient->connected()) {
    const TSK_ReturnStatus status = ctrlClient->Connect();
    if (status != TSK_OK && status != TSK_ALREADY_CONNECTED) {
      LogWithFile(out, "Error: kolm control disconnected: %s.\n", TSK_ReturnStatusToString(status));
      if (out != nullptr) {
        fflush(out);
      }
      return status;
    }
  }
  TSK_ReturnStatus status = ctrlClient->Send(line);
  if (status != TSK_OK) {
    return status;
  }
  // The reply is copied as it came; the command's outcome is its status line's.
  TSK_ReturnStatus commandStatus = TSK_FAILURE;
  // Each piece of data decides commandStatus afresh, so a reply whose last piece does not end in a
  // status line counts as TSK_FAILURE instead of passing for a success.
  status = ctrlClient->Recv([&](TSK_ReturnStatus readStatus, const char* data, size_t length) {
    if (readStatus != TSK_OK) {
      return readStatus;
    }
    if (out != nullptr && fwrite(data, 1, length, out) != length) {
      // A short write may leave errno at zero, so EIO stands in to keep the result an error.
      return KOLMWrapErrno(errno != 0 ? errno : EIO);
    }
    if (!KOLMManagerReplyStatus(std::string(data, length), &commandStatus)) {
      commandStatus = TSK_FAILURE;
    }
    return TSK_OK;
  });
  if (out != nullptr) {
    fflush(out);
  }
  // An error in receiving or copying the reply outranks whatever status the reply carried.
  return status != TSK_OK ? status : commandStatus;
}

TSK_ReturnStatus KOLMManager::ProxyRpcCmd(const std::string& request, std::string* reply) {
  return proxy->SendRpc(request, reply);
}
