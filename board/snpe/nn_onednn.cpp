// oneDNN's convolutions, cut into tiles of output rows (built where the build found oneDNN).
#include "nn_onednn.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

// OpenMP's, which oneDNN runs on; declared here since not every compiler ships omp.h.
extern "C" void omp_set_num_threads(int threads);

namespace board::nn {

using dnnl::memory;

struct Onednn::State {
  // Declared before the streams, which are made on it, so it is destroyed after them.
  std::unique_ptr<dnnl::engine> engine;  // set when oneDNN has kernels for this processor
  // Tiles keep pointers to their streams, so this is a deque: adding streams for a later
  // convolution leaves the earlier ones in place, where a vector could move them.
  std::deque<dnnl::stream> streams;      // one per tile index: a tile runs on one thread
};

namespace {

// Goes by the name oneDNN gives the chosen implementation: ref:any counts as reference code,
// jit:avx2 does not.
bool reference_code(const dnnl::primitive_desc_base& pd) {
  return std::string(pd.impl_info_str()).find("ref") != std::string::npos;
}

// The op's a and b are passed on unchanged as alpha and beta: the bounds for clip, the factor and
// offset for linear, as in apply_one.
dnnl::algorithm eltwise_algorithm(Eltwise::Kind kind) {
  switch (kind) {
    case Eltwise::kClamp: return dnnl::algorithm::eltwise_clip;
    case Eltwise::kHardSwish: return dnnl::algorithm::eltwise_hardswish;
    case Eltwise::kSigmoid: return dnnl::algorithm::eltwise_logistic;
    case Eltwise::kAffine: return dnnl::algorithm::eltwise_linear;
  }
  // Not reached for the four kinds above; it gives the function a value on every path.
  return dnnl::algorithm::eltwise_linear;
}

// The per-channel factors of the output, as a binary post-op's second operand.
memory::desc factors_of(memory::dim channels) {
  return memory::desc({1, channels, 1, 1}, memory::data_type::f32, memory::format_tag::nchw);
}

// oneDNN applies post-ops in the order they are appended: the sum, the per-channel factors, then
// the element-wise ones. convolution() relies on this order when it works out the index of the
// factors.
dnnl::primitive_attr attributes(const ConvJob& c) {
  const Folds& f = c.folds;
  dnnl::post_ops ops;
  // The sum post-op adds the result to what the destination already holds, so the other operand
  // must be there before the tile runs.
  if (!f.sum.empty()) ops.append_sum(1.0f);
  if (c.out_factors) ops.append_binary(dnnl::algorithm::binary_mul, factors_of(c.out.c));
  const size_t count = c.post_ops;
  // Only the first c.post_ops of the folded operations go into the primitive.
  for (size_t i = 0; i < count; ++i)
    ops.append_eltwise(1.0f, eltwise_algorithm(f.post[i].kind), f.post[i].a, f.post[i].b);
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  // In user mode each execution must be given scratchpad memory, which convolution() puts among
  // the arguments.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);  // one per tile, as tiles run at once
  return attr;
}

// A part of an NHWC value: rows [begin, end), through the value's pixel stride.
memory::desc rows_of(const Value& v, size_t begin, size_t end) {
  const memory::dim px = memory::dim(v.stride), h = memory::dim(end - begin);
  // Sizes and steps are listed in the order batch, channels, rows, columns, though the channels
  // lie together in memory. With w = 10 and a stride of 24 floats, channels are 1 apart, pixels 24
  // and rows 240. The descriptor has no offset for begin; the caller moves the data pointer
  // instead.
  return memory::desc({1, v.c, h, v.w}, memory::data_type::f32, {h * v.w * px, 1, v.w * px, px});
}

}  // namespace

size_t post_ops_for(const Folds& f) { return std::min<size_t>(1, f.post.size()); }

// oneDNN's kernel for a small 1x1 convolution tells whether it has any made for this processor:
// the reference code it falls back to elsewhere is slower than XNNPACK.
Onednn::Onednn() : state_(std::make_unique<State>()) {
  on_pool_thread();
  // An exception here leaves the engine unset, so oneDNN counts as not available and the
  // constructor still succeeds.
  try {
    auto engine = std::make_unique<dnnl::engine>(dnnl::engine::kind::cpu, 0);
    const auto f32 = memory::data_type::f32;
    // Also serves as the destination: a 1x1 convolution from 32 to 32 channels with stride 1 keeps
    // the shape.
    const memory::desc src({1, 32, 8, 8}, f32, memory::format_tag::nhwc);
    // The tag any lets oneDNN choose the weight layout; fixing one could rule out its fast
    // kernels.
    const memory::desc weights({32, 32, 1, 1}, f32, memory::format_tag::any);
    const dnnl::convolution_forward::desc probe(dnnl::prop_kind::forward_inference,
                                                dnnl::algorithm::convolution_direct, src, weights,
                                                src, {1, 1}, {0, 0}, {0, 0}, {0, 0});
    const dnnl::convolution_forward::primitive_desc pd(probe, *engine);
    if (!reference_code(pd)) state_->engine = std::move(engine);
  } catch (const dnnl::error&) {
  }
}

Onednn::~Onednn() = default;

bool Onednn::available() const { return state_->engine != nullptr; }

// The OpenMP setting belongs to the calling thread, so one call at start-up would not cover the
// pool's other threads.
void Onednn::on_pool_thread() { omp_set_num_threads(1); }

// All or nothing: if one band gets only reference code or an error, the tiles made so far are
// dropped and the result is empty. The primitives are made here; a tile only runs its own.
std::vector<Tile> Onednn::convolution(const ConvJob& c, const std::vector<TileRows>& rows,
                                      size_t first_stream) {
  if (!available()) return {};
  dnnl::engine& engine = *state_->engine;
  std::vector<Tile> tiles;
  try {
    const auto f32 = memory::data_type::f32;
    const memory::dim g = memory::dim(c.groups), o = c.out.c, i = c.in.c;
    const auto& k = c.kernel;
    // Grouped weights get a leading group dimension and counts per group: 32 channels in and out
    // in 32 groups with a 3x3 kernel give 32, 1, 1, 3, 3.
    const memory::dims wdims =
        c.groups > 1 ? memory::dims{g, o / g, i / g, k[0], k[1]} : memory::dims{o, i, k[0], k[1]};
    const memory::desc any(wdims, f32, memory::format_tag::any);
    const memory::desc bias_md({o}, f32, memory::format_tag::x);
    const dnnl::primitive_attr attr = attributes(c);
    // The memory below takes a pointer that is not const and does not own the data, so it wraps
    // this copy, which must last until the weights are packed.
    std::vector<float> given_weights = c.weights;
    memory given({wdims, f32, c.groups > 1 ? memory::format_tag::goihw : memory::format_tag::oihw},
                 engine, given_weights.data());
    memory bias;
    if (c.bias) {
      // Allocated by oneDNN and shared: the copies of this handle in the tiles' arguments keep the
      // values alive after this function returns.
      bias = memory(bias_md, engine);
      std::copy(c.bias->begin(), c.bias->end(), static_cast<float*>(bias.get_data_handle()));
    }
    std::vector<std::pair<memory::desc, memory>> packed;  // weights, packed once per layout
    for (size_t t = 0; t < rows.size(); ++t) {
      const size_t r0 = rows[t].out_begin, r1 = rows[t].out_end;
      const size_t in_begin = rows[t].in_begin, in_end = rows[t].in_end;
      const int64_t pad_top = rows[t].pad_top, pad_bottom = rows[t].pad_bottom;
      // oneDNN has only its reference code for a destination with a pixel stride (a
      // concatenation part): the tile then writes rows of its own and copies them into place.
      const bool dense = c.out.stride == size_t(c.out.c);
      const memory::desc src = rows_of(c.in, in_begin, in_end);
      const memory::desc dst = dense ? rows_of(c.out, r0, r1)
                                     : memory::desc({1, o, memory::dim(r1 - r0), c.out.w}, f32,
                                                    memory::format_tag::nhwc);
      // ONNX writes no dilation as 1 and oneDNN as 0, hence the minus one. Pads are in the order
      // top, left, bottom, right, so 1 and 3 are the sides; top and bottom come from the band,
      // since an inner band has real rows there.
      const memory::dims strides{c.strides[0], c.strides[1]},
          dilates{c.dilations[0] - 1, c.dilations[1] - 1}, left{pad_top, c.pads[1]},
          right{pad_bottom, c.pads[3]};
      const auto prop = dnnl::prop_kind::forward_inference;
      const auto algo = dnnl::algorithm::convolution_direct;
      const auto desc = c.bias ? dnnl::convolution_forward::desc(prop, algo, src, any, bias_md, dst,
                                                                 strides, dilates, left, right)
                               : dnnl::convolution_forward::desc(prop, algo, src, any, dst, strides,
                                                                 dilates, left, right);
      const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
      if (reference_code(pd)) return {};
      // Bands may differ in height and padding, so oneDNN may choose different layouts for them;
      // those that agree share one packed copy.
      auto weights = std::find_if(packed.begin(), packed.end(),
                                  [&](const auto& p) { return p.first == pd.weights_desc(); });
      if (weights == packed.end()) {
        memory m(pd.weights_desc(), engine);
        dnnl::stream once(engine);
        dnnl::reorder(given, m).execute(once, given, m);
        // Packing must be finished before the weights are used and before the copy they are read
        // from goes away.
        once.wait();
        packed.emplace_back(pd.weights_desc(), m);
        weights = packed.end() - 1;
      }
      const size_t in_px = c.in.w * c.in.stride, out_px = c.out.w * c.out.stride;
      // A buffer given with the band starts at the band's own first row, so no offset is added. In
      // the whole output, a width of 80 and a stride of 64 put row 10 at float 51200.
      float* out = rows[t].dst ? rows[t].dst : c.dst + r0 * out_px;
      const float* in = rows[t].src ? rows[t].src : c.src + in_begin * in_px;
      // Without a pointer oneDNN allocates the memory itself, with the channels of neighbouring
      // pixels packed together.
      memory dst_memory = dense ? memory(dst, engine, out) : memory(dst, engine);
      // The const_cast is there because memory takes a plain pointer; the source is only read.
      std::unordered_map<int, memory> args{
          {DNNL_ARG_SRC, memory(src, engine, const_cast<float*>(in))},
          {DNNL_ARG_WEIGHTS, weights->second},
          {DNNL_ARG_DST, dst_memory},
          {DNNL_ARG_SCRATCHPAD, memory(pd.scratchpad_desc(), engine)}};
      if (c.bias) args.emplace(DNNL_ARG_BIAS, bias);
      if (c.out_factors) {
        // Must match the order in attributes(): the factors are post-op 0, or 1 when a sum comes
        // before them.
        const int factors_index = c.folds.sum.empty() ? 0 : 1;  // after the sum
        args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(factors_index) | DNNL_ARG_SRC_1,
                     memory(factors_of(o), engine, const_cast<float*>(c.out_factors)));
      }
      while (state_->streams.size() <= first_stream + t) state_->streams.emplace_back(engine);
      dnnl::stream* stream = &state_->streams[first_stream + t];
      dnnl::convolution_forward conv(pd);
      // Points into dst_memory, which stays alive through the handle among the tile's arguments.
      const float* own = dense ? nullptr : static_cast<float*>(dst_memory.get_data_handle());
      const size_t pixels = (r1 - r0) * size_t(c.out.w), channels = size_t(o);
      const size_t stride = c.out.stride;
      // Everything is captured by value, as the tile outlives this call. The input and output
      // buffers are only pointed to and must last as long as the tile.
      tiles.push_back([conv, args, stream, own, out, pixels, channels, stride](std::string* error) {
        try {
          conv.execute(*stream, args);
          // With own null the loop ends at once. Otherwise only this value's channels are written:
          // 16 channels at a stride of 48 leave the other 32 floats of each pixel alone.
          for (size_t p = 0; own && p < pixels; ++p)
            std::memcpy(out + p * stride, own + p * channels, channels * sizeof(float));
          return true;
        } catch (const dnnl::error& e) {
          *error = std::string("oneDNN: ") + e.what();
          return false;
        }
      });
    }
  } catch (const dnnl::error&) {
    return {};
  }
  return tiles;
}

}  // namespace board::nn
