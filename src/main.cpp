// Placeholder until the frame loop lands.
#include "log.h"
int main() {
  LOG_DBG("Enter.");
  return 0;
}
