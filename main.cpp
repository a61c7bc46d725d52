// qvsync: the synchronisation daemon.
#include "mac/Sources/ProcessEntry.h"

int main(int argc, char** argv) { return ProcessMain(argc, argv); }
