// Placeholder until publication lands.
#include "../../src/platform.h"

void ret_write(std::vector<int> boxes) { (void)boxes; }
