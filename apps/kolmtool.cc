// kolmtool: the management tool; runs commands in-process or, with -s/-t, on a daemon.
#include "kolm/manager/manager_main.h"

int main(int argc, char** argv) { return KOLMManagerMain(argc, argv, false); }
