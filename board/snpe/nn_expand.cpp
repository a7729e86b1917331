// An expansion (a 1x1 convolution) and the depthwise convolution that alone reads its output, as
// one step of oneDNN tiles. Each tile, a band of the depthwise output's rows on one thread, goes
// through its rows some at a time: the expansion makes the rows those need into a buffer of the
// tile's own, the depthwise convolution reads them there while they are in the caches, and the
// rows that the next ones read again stay for them. Made apart, the expansion's output (17 MB at
// 512x512) goes out to memory and is read back from there.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "nn_conv.h"
#include "nn_kernels.h"
#include "nn_network.h"

namespace board::nn {

namespace {

// Together only where a thread's share of the expansion's output is more than its caches keep
// for it (a smaller one, 1.2 MB in all at 352x192, measured no faster by bands).
constexpr size_t kApartBytes = 2 * 1024 * 1024;
// The expansion's rows a tile keeps at a time; more rows a time cost fewer calls of the library.
constexpr size_t kBandBytes = 1024 * 1024;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// TRIPLINE_NN_FUSE=0 makes the two apart (for comparisons).
bool wanted() {
  const char* v = std::getenv("TRIPLINE_NN_FUSE");
  return !v || std::strcmp(v, "0") != 0;
}

// A few output rows of a tile: the expansion's rows they read are in the tile's buffer from row
// 0, the first `keep` of them kept from the rows before (moved there from row `from`).
struct Band {
  size_t out_begin, out_end;
  size_t keep, from;
  size_t made;               // rows the expansion makes, after the kept ones
  size_t expand, depthwise;  // their tiles; expand kNone when the rows were all kept
};

}  // namespace

bool expansion_build(Network& net, const onnx::NodeProto& n, int node) {
  const Plan& plan = net.plan();
  const int expansion = plan.folds(node).expansion;
  if (!net.onednn() || !wanted()) return false;
  const ConvSetup e = conv_setup(plan, net.node(expansion), expansion);
  const ConvSetup d = conv_setup(plan, n, node);
  const Value& x = *e.out;
  const size_t threads = net.pool().threads();
  const size_t row_floats = size_t(x.w) * size_t(x.c);
  if (e.macs < Network::kSmallWork || d.macs < Network::kSmallWork || !x.contiguous() ||
      x.pixels() * size_t(x.c) * sizeof(float) / threads < kApartBytes)
    return false;
  ConvJob expand = e.job(plan), depthwise = d.job(plan);
  expand.post_ops = post_ops_for(*e.folds);
  depthwise.post_ops = post_ops_for(*d.folds);

  const size_t out_h = size_t(d.out->h), tiles = std::min(out_h, threads);
  const size_t stride = size_t(d.strides[0]), kernel = size_t(d.kernel[0]);
  const size_t rows_kept = std::max(kernel, kBandBytes / (row_floats * sizeof(float)));
  const size_t band_rows = (rows_kept - kernel) / stride + 1;
  std::vector<std::vector<Band>> bands(tiles);
  std::vector<TileRows> expand_rows, depthwise_rows;
  std::vector<std::vector<TileRows>> tile_bands(tiles);  // the rows of each band
  for (size_t t = 0; t < tiles; ++t)
    for (size_t b = out_h * t / tiles, end = out_h * (t + 1) / tiles; b < end; b += band_rows) {
      tile_bands[t].push_back(tile_rows(depthwise, b, std::min(end, b + band_rows)));
      if (tile_bands[t].back().in_end == tile_bands[t].back().in_begin) return false;  // padding
    }
  std::vector<float*> buffers(tiles);
  for (size_t t = 0; t < tiles; ++t) {
    size_t most = 0;
    for (const TileRows& r : tile_bands[t]) most = std::max(most, r.in_end - r.in_begin);
    float* buffer = buffers[t] = net.buffer(most * row_floats);
    size_t held_begin = 0, held_end = 0;  // the expansion's rows in the buffer
    for (TileRows r : tile_bands[t]) {
      Band band{r.out_begin, r.out_end, 0, 0, 0, kNone, depthwise_rows.size()};
      if (r.in_begin < held_end) {
        band.keep = std::min(held_end, r.in_end) - r.in_begin;
        band.from = r.in_begin - held_begin;
      }
      band.made = r.in_end - r.in_begin - band.keep;
      if (band.made > 0) {
        TileRows made = tile_rows(expand, r.in_begin + band.keep, r.in_end);
        made.dst = buffer + band.keep * row_floats;
        band.expand = expand_rows.size();
        expand_rows.push_back(made);
      }
      r.src = buffer;
      depthwise_rows.push_back(r);
      bands[t].push_back(band);
      held_begin = r.in_begin;
      held_end = r.in_end;
    }
  }
  std::vector<Tile> expand_tiles = net.onednn()->convolution(expand, expand_rows);
  std::vector<Tile> depthwise_tiles =
      net.onednn()->convolution(depthwise, depthwise_rows, expand_rows.size());
  if (expand_tiles.empty() || depthwise_tiles.empty()) return false;

  // What the engine does not apply, after each band: the rest of the post-ops, the sums.
  const std::vector<Eltwise> expand_rest(e.folds->post.begin() + long(expand.post_ops),
                                         e.folds->post.end());
  const std::vector<Eltwise> depthwise_rest(d.folds->post.begin() + long(depthwise.post_ops),
                                            d.folds->post.end());
  const Folds& f = *d.folds;
  ChannelSums* sums = f.sums_for >= 0 ? &net.sums(f.sums_for, f.sums_channels, tiles) : nullptr;
  const Value& out = *d.out;
  const Rows out_rows{plan.at(out), size_t(out.w), size_t(out.c), out.stride, 0, 0};
  const Rows held{nullptr, size_t(x.w), size_t(x.c), size_t(x.c), 0, 0};
  const size_t sums_channel = f.sums_channel;
  Pool* pool = &net.pool();
  net.add_step(
      n, "Conv 1x1 + " + d.kind + " (oneDNN, by bands)",
      [=, expand_tiles = std::move(expand_tiles),
       depthwise_tiles = std::move(depthwise_tiles)](std::string* error) {
        std::atomic<bool> failed{false};
        std::mutex lock;
        const auto fail = [&](const std::string& why) {
          std::lock_guard<std::mutex> hold(lock);
          if (!failed.exchange(true)) *error = why;
        };
        auto tile = [&](size_t t) {
          float* buffer = buffers[t];
          for (size_t i = 0; i < bands[t].size(); ++i) {
            const Band& b = bands[t][i];
            if (b.keep > 0)
              std::memmove(buffer, buffer + b.from * row_floats,
                           b.keep * row_floats * sizeof(float));
            std::string why;
            if (b.expand != kNone) {
              if (!expand_tiles[b.expand](&why)) return fail(why);
              if (!expand_rest.empty())
                apply(expand_rest.data(), expand_rest.size(),
                      {buffer, held.w, held.c, held.stride, b.keep, b.keep + b.made});
            }
            if (!depthwise_tiles[b.depthwise](&why)) return fail(why);
            const Rows done{out_rows.data,   out_rows.w,  out_rows.c,
                            out_rows.stride, b.out_begin, b.out_end};
            if (!depthwise_rest.empty()) apply(depthwise_rest.data(), depthwise_rest.size(), done);
            if (!sums) continue;
            float* s = sums->row(t, sums_channel);
            if (i == 0) std::fill(s, s + out.c, 0.0f);
            add_channel_sums(done, s);
          }
        };
        pool->run(tiles, tile);
        return !failed.load();
      },
      true);
  net.count_macs(e.macs + d.macs);
  return true;
}

}  // namespace board::nn
