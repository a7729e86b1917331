// Without oneDNN (a build that did not find it, as the arm64 one): XNNPACK keeps every
// convolution.
#include "nn_onednn.h"

namespace board::nn {

struct Onednn::State {};

size_t post_ops_for(const Folds&) { return 0; }

Onednn::Onednn() {}
Onednn::~Onednn() = default;
bool Onednn::available() const { return false; }
void Onednn::on_pool_thread() {}
std::vector<Tile> Onednn::convolution(const ConvJob&, const std::vector<TileRows>&, size_t) {
  return {};
}

}  // namespace board::nn
