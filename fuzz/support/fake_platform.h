// The board's eight operations for the fuzz targets: nothing is captured or published, but every
// call of ret_write and dump_write is recorded so a target can check what the system did.
#pragma once

#include <vector>

namespace fakeplatform {

struct Calls {
  int ret_writes = 0;
  std::vector<int> last_boxes;
  int dump_writes = 0;
};

Calls& calls();
void reset();

}  // namespace fakeplatform
