// Placeholder until the synthetic scene lands.
#include "scene.h"
