// Without oneDNN (a build that did not find it, as the arm64 one): XNNPACK keeps every
// convolution.
#include "nn_onednn.h"

namespace board::nn {

struct Onednn::State {};

Onednn::Onednn(int) {}
Onednn::~Onednn() = default;
bool Onednn::available() const { return false; }
void Onednn::before_pass() {}
std::function<bool(std::string*)> Onednn::convolution(const ConvSpec&) { return {}; }

}  // namespace board::nn
