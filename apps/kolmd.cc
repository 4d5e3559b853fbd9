// kolmd: the daemon (servers and the proxy unless --serveronly or --proxyonly).
#include "kolm/manager/manager_main.h"

int main(int argc, char** argv) { return KOLMManagerMain(argc, argv, true); }
