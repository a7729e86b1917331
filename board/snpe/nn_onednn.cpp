// oneDNN's convolutions (built where the build found oneDNN). oneDNN runs on OpenMP's threads.
#include "nn_onednn.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <unordered_map>

// OpenMP's, which oneDNN runs on; declared here since not every compiler ships omp.h.
extern "C" void omp_set_num_threads(int threads);

namespace board::nn {

using dnnl::memory;

struct Onednn::State {
  int threads = 1;
  std::unique_ptr<dnnl::engine> engine;  // set when oneDNN has kernels for this processor
  std::unique_ptr<dnnl::stream> stream;
};

namespace {

bool reference_code(const dnnl::primitive_desc_base& pd) {
  return std::string(pd.impl_info_str()).find("ref") != std::string::npos;
}

}  // namespace

// oneDNN's kernel for a small 1x1 convolution tells whether it has any made for this processor:
// the reference code it falls back to elsewhere is slower than XNNPACK.
Onednn::Onednn(int threads) : state_(std::make_unique<State>()) {
  state_->threads = threads;
  omp_set_num_threads(threads);
  try {
    auto engine = std::make_unique<dnnl::engine>(dnnl::engine::kind::cpu, 0);
    auto stream = std::make_unique<dnnl::stream>(*engine);
    const auto f32 = memory::data_type::f32;
    const memory::desc src({1, 32, 8, 8}, f32, memory::format_tag::nhwc);
    const memory::desc weights({32, 32, 1, 1}, f32, memory::format_tag::any);
    const dnnl::convolution_forward::desc probe(dnnl::prop_kind::forward_inference,
                                                dnnl::algorithm::convolution_direct, src, weights,
                                                src, {1, 1}, {0, 0}, {0, 0}, {0, 0});
    const dnnl::convolution_forward::primitive_desc pd(probe, *engine);
    if (reference_code(pd)) return;
    state_->engine = std::move(engine);
    state_->stream = std::move(stream);
  } catch (const dnnl::error&) {
  }
}

Onednn::~Onednn() = default;

bool Onednn::available() const { return state_->engine != nullptr; }

void Onednn::before_pass() { omp_set_num_threads(state_->threads); }

std::function<bool(std::string*)> Onednn::convolution(const ConvSpec& c) {
  if (!available()) return {};
  dnnl::engine& engine = *state_->engine;
  try {
    const auto f32 = memory::data_type::f32;
    const memory::dim g = memory::dim(c.groups), o = c.out.c, i = c.in.c;
    // NHWC through strides, so that a concatenation part is read or written in place.
    const auto nhwc = [&](const Value& v) {
      const memory::dim px = memory::dim(v.stride);
      return memory::desc({1, v.c, v.h, v.w}, f32, {v.h * v.w * px, 1, v.w * px, px});
    };
    const memory::desc src = nhwc(c.in), dst = nhwc(c.out);
    const auto& k = c.kernel;
    const memory::dims wdims =
        c.groups > 1 ? memory::dims{g, o / g, i / g, k[0], k[1]} : memory::dims{o, i, k[0], k[1]};
    const memory::desc any(wdims, f32, memory::format_tag::any);
    const memory::desc bias_md({o}, f32, memory::format_tag::x);
    const memory::dims strides{c.strides[0], c.strides[1]},
        dilates{c.dilations[0] - 1, c.dilations[1] - 1}, left{c.pads[0], c.pads[1]},
        right{c.pads[2], c.pads[3]};
    const auto prop = dnnl::prop_kind::forward_inference;
    const auto algo = dnnl::algorithm::convolution_direct;
    const auto desc = c.bias ? dnnl::convolution_forward::desc(prop, algo, src, any, bias_md, dst,
                                                               strides, dilates, left, right)
                             : dnnl::convolution_forward::desc(prop, algo, src, any, dst, strides,
                                                               dilates, left, right);
    dnnl::primitive_attr attr;
    if (c.relu || c.hardswish) {
      dnnl::post_ops ops;
      ops.append_eltwise(
          1.0f, c.relu ? dnnl::algorithm::eltwise_relu : dnnl::algorithm::eltwise_hardswish, 0.0f,
          0.0f);
      attr.set_post_ops(ops);
    }
    const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
    if (reference_code(pd)) return {};
    // The weights are packed once into the layout the kernel wants.
    std::vector<float> given_weights = c.weights;
    memory given({wdims, f32, c.groups > 1 ? memory::format_tag::goihw : memory::format_tag::oihw},
                 engine, given_weights.data());
    memory packed(pd.weights_desc(), engine);
    dnnl::reorder(given, packed).execute(*state_->stream, given, packed);
    state_->stream->wait();
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(src, engine, c.src)},
                                         {DNNL_ARG_WEIGHTS, packed},
                                         {DNNL_ARG_DST, memory(dst, engine, c.dst)}};
    if (c.bias) {
      memory b(bias_md, engine);
      std::copy(c.bias->begin(), c.bias->end(), static_cast<float*>(b.get_data_handle()));
      args.emplace(DNNL_ARG_BIAS, b);
    }
    dnnl::convolution_forward conv(pd);
    dnnl::stream* stream = state_->stream.get();
    return [conv, args, stream](std::string* error) {
      try {
        conv.execute(*stream, args);
        return true;
      } catch (const dnnl::error& e) {
        *error = std::string("oneDNN: ") + e.what();
        return false;
      }
    };
  } catch (const dnnl::error&) {
    return {};
  }
}

}  // namespace board::nn
