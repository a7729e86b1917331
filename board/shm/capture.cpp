// Placeholder until capture lands.
#include "../../src/platform.h"
#include "settings.h"

void dump_write() { board::board_log("capture is not built yet"); }
