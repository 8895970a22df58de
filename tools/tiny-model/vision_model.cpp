#include "vision_model.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace velmo::tinymodel {

namespace {

constexpr int64_t kMerge = 2;  // the merger joins kMerge x kMerge patches

// Adds tensors to the GGUF with their data kept here until it is written.
// Each matrix is stored as it is drawn, so that only one copy of the weights
// is in memory.
class Writer {
 public:
  Writer(ggml_context* ctx, gguf_context* out) : ctx_(ctx), out_(out), rng_(20260719) {}

  // Uniform in +-sqrt(3 / inputs): each output of a matrix product has about
  // the variance of one input, so activations stay finite through the blocks.
  void random(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    std::vector<float> row(static_cast<size_t>(ne[0]));
    int64_t inputs = ne.size() == 4 ? ne[0] * ne[1] * ne[2] : ne[0];  // a convolution reads a whole patch
    float bound = std::sqrt(3.0f / static_cast<float>(inputs));
    std::uniform_real_distribution<float> dist(-bound, bound);
    uint8_t* data = add(name, type, ne);
    size_t rowBytes = ggml_row_size(type, ne[0]);
    int64_t rows = 1;
    for (size_t i = 1; i < ne.size(); ++i) rows *= ne[i];
    for (int64_t r = 0; r < rows; ++r) {
      for (float& v : row) v = dist(rng_);
      uint8_t* dst = data + static_cast<size_t>(r) * rowBytes;
      if (type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(row.data(), reinterpret_cast<ggml_bf16_t*>(dst), ne[0]);
      } else {
        std::copy(row.begin(), row.end(), reinterpret_cast<float*>(dst));
      }
    }
  }

  void constant(const std::string& name, int64_t n, float value) {
    auto* data = reinterpret_cast<float*>(add(name, GGML_TYPE_F32, {n}));
    std::fill(data, data + n, value);
  }

  // A layer norm (weight one, bias zero) or a linear layer with zero bias.
  void norm(const std::string& prefix, int64_t n) {
    constant(prefix + ".weight", n, 1.0f);
    constant(prefix + ".bias", n, 0.0f);
  }
  void linear(const std::string& prefix, int64_t inputs, int64_t outputs) {
    random(prefix + ".weight", GGML_TYPE_BF16, {inputs, outputs});
    constant(prefix + ".bias", outputs, 0.0f);
  }

  int64_t parameters() const { return parameters_; }

 private:
  uint8_t* add(const std::string& name, ggml_type type, const std::vector<int64_t>& ne) {
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(out_, t);
    std::vector<uint8_t>& data = data_.emplace_back(ggml_nbytes(t));
    gguf_set_tensor_data(out_, name.c_str(), data.data());
    parameters_ += ggml_nelements(t);
    return data.data();
  }

  ggml_context* ctx_;
  gguf_context* out_;
  std::mt19937 rng_;
  std::deque<std::vector<uint8_t>> data_;
  int64_t parameters_ = 0;
};

void setHyperparameters(gguf_context* out, const VisionShape& shape, int64_t textWidth) {
  auto u32 = [&](const char* key, int64_t value) { gguf_set_val_u32(out, key, static_cast<uint32_t>(value)); };
  gguf_set_val_str(out, "general.architecture", "clip");
  gguf_set_val_str(out, "general.name", "velmo-tiny-vision");
  gguf_set_val_u32(out, "general.file_type", 32);  // mostly BF16
  gguf_set_val_bool(out, "clip.has_vision_encoder", true);
  gguf_set_val_str(out, "clip.projector_type", "qwen3vl_merger");
  gguf_set_val_bool(out, "clip.use_gelu", true);
  u32("clip.vision.embedding_length", shape.embd);
  u32("clip.vision.feed_forward_length", shape.ffn);
  u32("clip.vision.block_count", shape.blocks);
  u32("clip.vision.attention.head_count", shape.heads);
  u32("clip.vision.projection_dim", textWidth);
  gguf_set_val_f32(out, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  u32("clip.vision.image_size", shape.positionsPerSide * shape.patch);
  u32("clip.vision.patch_size", shape.patch);
  u32("clip.vision.spatial_merge_size", kMerge);
  const float half[3] = {0.5f, 0.5f, 0.5f};
  gguf_set_arr_data(out, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, half, 3);
  gguf_set_arr_data(out, "clip.vision.image_std", GGUF_TYPE_FLOAT32, half, 3);
}

void buildTensors(Writer& w, const VisionShape& shape, int64_t textWidth) {
  // The 3D patch convolution over two frames, split into one 2D kernel per
  // frame; a still image passes through both.
  for (const char* name : {"v.patch_embd.weight", "v.patch_embd.weight.1"}) {
    w.random(name, GGML_TYPE_F32, {shape.patch, shape.patch, 3, shape.embd});
  }
  w.constant("v.patch_embd.bias", shape.embd, 0.0f);
  w.random("v.position_embd.weight", GGML_TYPE_F32, {shape.embd, shape.positionsPerSide * shape.positionsPerSide});
  for (int64_t block = 0; block < shape.blocks; ++block) {
    std::string p = "v.blk." + std::to_string(block) + ".";
    w.norm(p + "ln1", shape.embd);
    w.linear(p + "attn_qkv", shape.embd, 3 * shape.embd);
    w.linear(p + "attn_out", shape.embd, shape.embd);
    w.norm(p + "ln2", shape.embd);
    w.linear(p + "ffn_up", shape.embd, shape.ffn);
    w.linear(p + "ffn_down", shape.ffn, shape.embd);
  }
  // The merger: a norm over each patch, then an MLP over 2x2 patches.
  w.norm("v.post_ln", shape.embd);
  int64_t merged = shape.embd * kMerge * kMerge;
  w.linear("mm.0", merged, merged);
  w.linear("mm.2", merged, textWidth);
}

}  // namespace

bool writeVisionModel(const VisionShape& shape, int64_t textWidth, const char* path) {
  constexpr size_t kMaxTensors = 1024;
  ggml_init_params init{kMaxTensors * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
  ggml_context* ctx = ggml_init(init);
  gguf_context* out = gguf_init_empty();
  setHyperparameters(out, shape, textWidth);
  Writer writer(ctx, out);
  buildTensors(writer, shape, textWidth);
  bool written = gguf_write_to_file(out, path, /*only_meta=*/false);
  std::fprintf(stderr, "velmo-tiny-model: image component of %lld parameters, %s\n",
               static_cast<long long>(writer.parameters()), written ? "written" : "write failed");
  gguf_free(out);
  ggml_free(ctx);
  return written;
}

}  // namespace velmo::tinymodel
