/*
 * Both functions write the text to the optional stream and turn the status to failure;
 * AppendFinding accumulates errors, ReplaceFinding keeps the latest.
 */
#include "kolm/fsck/fsck.h"

namespace KOLMFsckNS {

void AppendFinding(Params* params, const std::string& text) {
  if (params->out != nullptr) {
    *params->out << text;
  }
  params->errors += text;
  params->status = TSK_FAILURE;
}

void ReplaceFinding(Params* params, const std::string& text) {
  params->status = TSK_FAILURE;
  if (params->out != nullptr) {
    *params->out << text << '\n';
  }
  params->errors = text;
}

}  // namespace KOLMFsckNS
