// The loops of nn_kernels.h with AVX2 and FMA (x86-64 only; the build gives this file the flags).
#define NN_KERNELS_SET avx2
#include "nn_kernels_loops.h"
