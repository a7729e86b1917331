// The stand-in for a vendor SDK's two libraries in board_only_build_test: the eight operations
// of platform.h with empty bodies, built with the same compiler and root as tripline is there,
// as the SDK's own libraries are built with the SDK. Compiled twice: STAND_IN_SHM selects
// libshm_mirel.so's six, otherwise libcorvan_snpe.so's two.
#include "platform.h"

#ifdef STAND_IN_SHM
void shm_init() {}
void shm_read(char*) {}
void shm_pop() {}
void ret_write(std::vector<int>) {}
void dump_write() {}
int64_t getms() { return 0; }
#else
void snpe_init() {}
std::vector<std::vector<float> > snpe_run(cv::Mat) { return {}; }
#endif
