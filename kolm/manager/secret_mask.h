// Command lines as the log and the echo show them: the secret of a back-end
// configuration ("-c=<access key id>,<secret>[,...]") becomes "****".
#pragma once

#include <string>

std::string KOLMMaskCommandSecrets(const std::string& line);
