// The image component (mmproj) that llama-server takes with --mmproj, with
// random weights, for measuring what loading one costs. It is a Qwen3-VL
// style vision encoder (projector type "qwen3vl_merger", the type of the
// catalog's Qwen3.5 components): a ViT over 16x16 patches, then a merger that
// joins 2x2 patches and projects them to the text model's width. Tensor types
// follow llama.cpp's converter for a BF16 file: matrices BF16; the patch
// embedding, position embeddings, biases and norms F32.
#pragma once

#include <cstdint>

namespace velmo::tinymodel {

struct VisionShape {
  int64_t embd;
  int64_t blocks;
  int64_t heads;
  int64_t ffn;
  int64_t patch;
  int64_t positionsPerSide;  // learned position embeddings: side x side patches
};

// About 260k parameters, for a quick load.
inline constexpr VisionShape kTinyVision{64, 2, 4, 128, 16, 16};
// The small Qwen3-VL encoder: 24 blocks 1024 wide, 16 heads, 4096-wide MLP,
// 48x48 positions; 327M parameters, 0.66 GB. Qwen3.5 4B's BF16 component is
// 0.68 GB, about this plus the wider merger output its 2560-wide model needs.
inline constexpr VisionShape kBenchVision{1024, 24, 16, 4096, 16, 48};

// Writes the component whose output width is `textWidth`; false when the
// file cannot be written.
bool writeVisionModel(const VisionShape& shape, int64_t textWidth, const char* path);

}  // namespace velmo::tinymodel
