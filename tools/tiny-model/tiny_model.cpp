// velmo-tiny-model [--shape tiny|bench] [--vision] OUT.gguf [VOCAB.gguf]
//
// Writes a random-weight language model in the Qwen3 architecture with the
// real Qwen tokenizer. The tiny shape (64 wide, 2 blocks, the default) loads
// in well under a second and streams real, if meaningless, text for tests.
// The bench shape (1024 wide, 12 blocks, 16 query and 4 KV heads of 128,
// about 330M parameters in Q8_0) is the size of a small real model: reading a
// prompt and the engine's KV cache (24 KiB per token) cost what they cost in
// one, for benchmarks. Its chat template opens "<think>" in the generation
// prompt (or closes it at once when enable_thinking is false), as Qwen3's
// does.
//
// The weights are random except for a small circuit that keeps the model away
// from tokens that would break the server's output parser (see
// token_filter.h): hidden dimension kConstDim is the same large value in every
// token's embedding; in the first block one feed-forward unit reads it and
// writes a large positive value into dimension kGateDim; and banned tokens
// have a large negative value in kGateDim of the (tied) output embedding, so
// their logits are far below every other token's. Nothing else writes into
// kGateDim.
//
// With --vision it writes instead an image component (mmproj) for the
// shape's model, with random weights (see vision_model.h): the bench shape's
// is the size of a real one.
#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "token_filter.h"
#include "vision_model.h"

namespace {

using velmo::tinymodel::kTokenUserDefined;
using velmo::tinymodel::mayBeSampled;

struct Shape {
  ggml_type type;
  int64_t embd;
  int64_t blocks;
  int64_t heads;
  int64_t kvHeads;
  int64_t headDim;
  int64_t ffn;
};
constexpr Shape kTiny{GGML_TYPE_F16, 64, 2, 4, 2, 16, 128};
constexpr Shape kBench{GGML_TYPE_Q8_0, 1024, 12, 16, 4, 128, 3072};
constexpr uint32_t kContext = 40960;

constexpr int64_t kConstDim = 0;
constexpr int64_t kGateDim = 1;
constexpr float kConstValue = 25.0f;
constexpr float kBannedValue = -25.0f;
constexpr int64_t kThinkOpenId = 151667;
constexpr int64_t kThinkCloseId = 151668;

constexpr const char* kChatTemplate =
    "{%- for message in messages %}"
    "{{- '<|im_start|>' + message.role + '\\n' }}"
    "{%- if message.role == 'assistant' and message.reasoning_content is defined"
    " and message.reasoning_content %}"
    "{{- '<think>\\n' + message.reasoning_content + '\\n</think>\\n\\n' }}"
    "{%- endif %}"
    "{%- if message.content is string %}{{- message.content }}"
    "{%- else %}{%- for part in message.content %}"
    "{%- if part.type == 'text' %}{{- part.text }}{%- endif %}"
    "{%- endfor %}{%- endif %}"
    "{{- '<|im_end|>\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}"
    "{{- '<|im_start|>assistant\\n' }}"
    "{%- if enable_thinking is defined and enable_thinking is false %}"
    "{{- '<think>\\n\\n</think>\\n\\n' }}"
    "{%- else %}{{- '<think>\\n' }}{%- endif %}"
    "{%- endif %}";

// A weight matrix in ggml's layout: ne0 inputs, ne1 outputs. Its values are
// kept as floats until Builder::finish() stores them in the tensor's type.
class Matrix {
 public:
  Matrix(ggml_tensor* t, std::vector<float>* values) : t_(t), values_(values) {}
  void set(int64_t in, int64_t out, float value) { (*values_)[static_cast<size_t>(out * t_->ne[0] + in)] = value; }
  int64_t inputs() const { return t_->ne[0]; }
  int64_t outputs() const { return t_->ne[1]; }

 private:
  ggml_tensor* t_;
  std::vector<float>* values_;
};

class Builder {
 public:
  // Matrices are stored as `type`: F16, or Q8_0, which a CPU multiplies
  // several times faster.
  Builder(ggml_context* ctx, gguf_context* out, ggml_type type)
      : ctx_(ctx), out_(out), type_(type), rng_(20260718) {}

  Matrix matrix(const std::string& name, int64_t inputs, int64_t outputs) {
    ggml_tensor* t = add(ggml_new_tensor_2d(ctx_, type_, inputs, outputs), name);
    std::vector<float>& values = pending_.emplace_back(t, std::vector<float>()).second;
    values.resize(static_cast<size_t>(inputs * outputs));
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    for (float& v : values) v = dist(rng_);
    return Matrix(t, &values);
  }

  void ones(const std::string& name, int64_t n) {
    ggml_tensor* t = add(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, n), name);
    auto* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < n; ++i) data[i] = 1.0f;
  }

  // Stores every matrix's values in its tensor.
  void finish() {
    for (auto& [t, values] : pending_) {
      if (type_ == GGML_TYPE_F16) {
        auto* data = static_cast<ggml_fp16_t*>(t->data);
        for (size_t i = 0; i < values.size(); ++i) data[i] = ggml_fp32_to_fp16(values[i]);
      } else {
        ggml_quantize_chunk(type_, values.data(), t->data, 0, t->ne[1], t->ne[0], nullptr);
      }
      std::vector<float>().swap(values);
    }
  }

 private:
  ggml_tensor* add(ggml_tensor* t, const std::string& name) {
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(out_, t);
    return t;
  }

  ggml_context* ctx_;
  gguf_context* out_;
  ggml_type type_;
  std::mt19937 rng_;
  std::deque<std::pair<ggml_tensor*, std::vector<float>>> pending_;
};

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Keeps only the tokenizer of the vocabulary file.
void keepTokenizerKeys(gguf_context* out) {
  for (int64_t i = gguf_get_n_kv(out) - 1; i >= 0; --i) {
    std::string key = gguf_get_key(out, i);
    if (!startsWith(key.c_str(), "tokenizer.ggml.")) gguf_remove_key(out, key.c_str());
  }
}

void setArchitecture(gguf_context* out, const Shape& shape) {
  gguf_set_val_str(out, "general.architecture", "qwen3");
  gguf_set_val_str(out, "general.name", "velmo-tiny");
  gguf_set_val_u32(out, "general.file_type", shape.type == GGML_TYPE_Q8_0 ? 7 : 1);  // mostly Q8_0, or f16
  gguf_set_val_u32(out, "qwen3.context_length", kContext);
  gguf_set_val_u32(out, "qwen3.embedding_length", static_cast<uint32_t>(shape.embd));
  gguf_set_val_u32(out, "qwen3.block_count", static_cast<uint32_t>(shape.blocks));
  gguf_set_val_u32(out, "qwen3.feed_forward_length", static_cast<uint32_t>(shape.ffn));
  gguf_set_val_u32(out, "qwen3.attention.head_count", static_cast<uint32_t>(shape.heads));
  gguf_set_val_u32(out, "qwen3.attention.head_count_kv", static_cast<uint32_t>(shape.kvHeads));
  gguf_set_val_u32(out, "qwen3.attention.key_length", static_cast<uint32_t>(shape.headDim));
  gguf_set_val_u32(out, "qwen3.attention.value_length", static_cast<uint32_t>(shape.headDim));
  gguf_set_val_f32(out, "qwen3.rope.freq_base", 1e6f);
  gguf_set_val_f32(out, "qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
  gguf_set_val_str(out, "tokenizer.chat_template", kChatTemplate);
}

struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
};

// Reads the tokens and gives "<think>" and "</think>" their Qwen3 ids.
bool readVocabulary(const gguf_context* vocab, gguf_context* out, Vocabulary& v) {
  int64_t tokensKey = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  int64_t typesKey = gguf_find_key(vocab, "tokenizer.ggml.token_type");
  if (tokensKey < 0 || typesKey < 0) return false;
  size_t n = gguf_get_arr_n(vocab, tokensKey);
  if (gguf_get_arr_n(vocab, typesKey) != n || n <= static_cast<size_t>(kThinkCloseId)) return false;
  const auto* types = static_cast<const int32_t*>(gguf_get_arr_data(vocab, typesKey));
  for (size_t i = 0; i < n; ++i) {
    v.tokens.emplace_back(gguf_get_arr_str(vocab, tokensKey, i));
    v.types.push_back(types[i]);
  }
  v.tokens[kThinkOpenId] = "<think>";
  v.tokens[kThinkCloseId] = "</think>";
  v.types[kThinkOpenId] = kTokenUserDefined;
  v.types[kThinkCloseId] = kTokenUserDefined;
  std::vector<const char*> texts;
  for (const auto& t : v.tokens) texts.push_back(t.c_str());
  gguf_set_arr_str(out, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), v.types.size());
  return true;
}

// The tied embedding with the constant and gate dimensions; returns how many
// tokens are banned.
size_t buildEmbedding(Builder& b, const Vocabulary& v, const Shape& shape) {
  auto n = static_cast<int64_t>(v.tokens.size());
  Matrix embd = b.matrix("token_embd.weight", shape.embd, n);
  size_t banned = 0;
  for (int64_t t = 0; t < n; ++t) {
    bool allowed = mayBeSampled(v.tokens[static_cast<size_t>(t)], v.types[static_cast<size_t>(t)]);
    banned += allowed ? 0 : 1;
    embd.set(kConstDim, t, kConstValue);
    embd.set(kGateDim, t, allowed ? 0.0f : kBannedValue);
  }
  return banned;
}

void buildBlock(Builder& b, int64_t block, const Shape& shape) {
  std::string p = "blk." + std::to_string(block) + ".";
  b.ones(p + "attn_norm.weight", shape.embd);
  b.ones(p + "ffn_norm.weight", shape.embd);
  b.ones(p + "attn_q_norm.weight", shape.headDim);
  b.ones(p + "attn_k_norm.weight", shape.headDim);
  b.matrix(p + "attn_q.weight", shape.embd, shape.heads * shape.headDim);
  b.matrix(p + "attn_k.weight", shape.embd, shape.kvHeads * shape.headDim);
  b.matrix(p + "attn_v.weight", shape.embd, shape.kvHeads * shape.headDim);
  Matrix wo = b.matrix(p + "attn_output.weight", shape.heads * shape.headDim, shape.embd);
  Matrix gate = b.matrix(p + "ffn_gate.weight", shape.embd, shape.ffn);
  Matrix up = b.matrix(p + "ffn_up.weight", shape.embd, shape.ffn);
  Matrix down = b.matrix(p + "ffn_down.weight", shape.ffn, shape.embd);

  // Only the gate unit below writes into kGateDim.
  for (int64_t i = 0; i < wo.inputs(); ++i) wo.set(i, kGateDim, 0.0f);
  for (int64_t u = 0; u < shape.ffn; ++u) down.set(u, kGateDim, 0.0f);
  if (block != 0) return;
  // Unit 0 reads the constant dimension only, so silu(gate) * up is always
  // large and positive, and writes it into kGateDim only.
  for (int64_t i = 0; i < shape.embd; ++i) {
    gate.set(i, 0, i == kConstDim ? 2.0f : 0.0f);
    up.set(i, 0, i == kConstDim ? 2.0f : 0.0f);
  }
  for (int64_t o = 0; o < shape.embd; ++o) down.set(0, o, o == kGateDim ? 1.0f : 0.0f);
}

// Bytes of all tensors of the model, for ggml's arena (at most 2 per weight).
size_t modelBytes(const Shape& shape, size_t tokens) {
  int64_t perBlock = shape.embd * shape.heads * shape.headDim * 2 + shape.embd * shape.kvHeads * shape.headDim * 2 +
                     shape.embd * shape.ffn * 3;
  return (static_cast<size_t>(shape.embd) * tokens + static_cast<size_t>(perBlock * shape.blocks)) * 2 + (64u << 20);
}

}  // namespace

int main(int argc, char** argv) {
  bool bench = false;
  bool vision = false;
  bool usage = false;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--vision") == 0) {
      vision = true;
    } else if (std::strcmp(argv[first], "--shape") == 0 && first + 1 < argc) {
      ++first;
      bench = std::strcmp(argv[first], "bench") == 0;
      usage = usage || (!bench && std::strcmp(argv[first], "tiny") != 0);
    } else {
      usage = true;
    }
  }
  if (usage || argc - first < 1 || argc - first > (vision ? 1 : 2)) {
    std::fprintf(stderr, "usage: %s [--shape tiny|bench] OUT.gguf [VOCAB.gguf]\n"
                         "       %s [--shape tiny|bench] --vision OUT.gguf\n", argv[0], argv[0]);
    return 2;
  }
  const Shape& shape = bench ? kBench : kTiny;
  const char* outPath = argv[first];
  if (vision) {
    const auto& visionShape = bench ? velmo::tinymodel::kBenchVision : velmo::tinymodel::kTinyVision;
    return velmo::tinymodel::writeVisionModel(visionShape, shape.embd, outPath) ? 0 : 1;
  }
  const char* vocabPath = argc - first == 2 ? argv[first + 1] : VELMO_QWEN2_VOCAB;

  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* vocab = gguf_init_from_file(vocabPath, params);
  if (!vocab) {
    std::fprintf(stderr, "cannot read vocabulary %s\n", vocabPath);
    return 1;
  }
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, vocab);
  keepTokenizerKeys(out);
  setArchitecture(out, shape);
  Vocabulary v;
  if (!readVocabulary(vocab, out, v)) {
    std::fprintf(stderr, "unexpected vocabulary in %s\n", vocabPath);
    return 1;
  }

  ggml_init_params init{modelBytes(shape, v.tokens.size()), nullptr, /*no_alloc=*/false};
  ggml_context* ctx = ggml_init(init);
  Builder builder(ctx, out, shape.type);
  size_t banned = buildEmbedding(builder, v, shape);
  builder.ones("output_norm.weight", shape.embd);
  for (int64_t block = 0; block < shape.blocks; ++block) buildBlock(builder, block, shape);
  builder.finish();

  bool written = gguf_write_to_file(out, outPath, /*only_meta=*/false);
  std::fprintf(stderr, "velmo-tiny-model: %zu tokens, %zu never sampled, %s\n", v.tokens.size(), banned,
               written ? "written" : "write failed");
  ggml_free(ctx);
  gguf_free(out);
  gguf_free(vocab);
  return written ? 0 : 1;
}
