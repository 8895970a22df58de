// velmo-tiny-model OUT.gguf [VOCAB.gguf]
//
// Writes a tiny random-weight language model in the Qwen3 architecture (64
// wide, 2 blocks) with the real Qwen tokenizer, so that llama-server loads it
// in well under a second and streams real, if meaningless, text. Its chat
// template opens "<think>" in the generation prompt (or closes it at once when
// enable_thinking is false), as Qwen3's does.
//
// The weights are random except for a small circuit that keeps the model away
// from tokens that would break the server's output parser (see
// token_filter.h): hidden dimension kConstDim is the same large value in every
// token's embedding; in the first block one feed-forward unit reads it and
// writes a large positive value into dimension kGateDim; and banned tokens
// have a large negative value in kGateDim of the (tied) output embedding, so
// their logits are far below every other token's. Nothing else writes into
// kGateDim.
#include <ggml.h>
#include <gguf.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "token_filter.h"

namespace {

using velmo::tinymodel::kTokenUserDefined;
using velmo::tinymodel::mayBeSampled;

constexpr int64_t kEmbd = 64;
constexpr int64_t kBlocks = 2;
constexpr int64_t kHeads = 4;
constexpr int64_t kKvHeads = 2;
constexpr int64_t kHeadDim = 16;
constexpr int64_t kFfn = 128;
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

// A weight matrix in ggml's layout: ne0 inputs, ne1 outputs.
class Matrix {
 public:
  explicit Matrix(ggml_tensor* t) : t_(t) {}
  void set(int64_t in, int64_t out, float value) {
    auto* data = static_cast<ggml_fp16_t*>(t_->data);
    data[out * t_->ne[0] + in] = ggml_fp32_to_fp16(value);
  }
  int64_t inputs() const { return t_->ne[0]; }
  int64_t outputs() const { return t_->ne[1]; }

 private:
  ggml_tensor* t_;
};

class Builder {
 public:
  Builder(ggml_context* ctx, gguf_context* out) : ctx_(ctx), out_(out), rng_(20260718) {}

  Matrix matrix(const std::string& name, int64_t inputs, int64_t outputs) {
    ggml_tensor* t = add(ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, inputs, outputs), name);
    Matrix m(t);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    for (int64_t o = 0; o < outputs; ++o) {
      for (int64_t i = 0; i < inputs; ++i) m.set(i, o, dist(rng_));
    }
    return m;
  }

  void ones(const std::string& name, int64_t n) {
    ggml_tensor* t = add(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, n), name);
    auto* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < n; ++i) data[i] = 1.0f;
  }

 private:
  ggml_tensor* add(ggml_tensor* t, const std::string& name) {
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(out_, t);
    return t;
  }

  ggml_context* ctx_;
  gguf_context* out_;
  std::mt19937 rng_;
};

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Keeps only the tokenizer of the vocabulary file.
void keepTokenizerKeys(gguf_context* out) {
  for (int64_t i = gguf_get_n_kv(out) - 1; i >= 0; --i) {
    std::string key = gguf_get_key(out, i);
    if (!startsWith(key.c_str(), "tokenizer.ggml.")) gguf_remove_key(out, key.c_str());
  }
}

void setArchitecture(gguf_context* out) {
  gguf_set_val_str(out, "general.architecture", "qwen3");
  gguf_set_val_str(out, "general.name", "velmo-tiny");
  gguf_set_val_u32(out, "general.file_type", 1);  // f16
  gguf_set_val_u32(out, "qwen3.context_length", kContext);
  gguf_set_val_u32(out, "qwen3.embedding_length", kEmbd);
  gguf_set_val_u32(out, "qwen3.block_count", kBlocks);
  gguf_set_val_u32(out, "qwen3.feed_forward_length", kFfn);
  gguf_set_val_u32(out, "qwen3.attention.head_count", kHeads);
  gguf_set_val_u32(out, "qwen3.attention.head_count_kv", kKvHeads);
  gguf_set_val_u32(out, "qwen3.attention.key_length", kHeadDim);
  gguf_set_val_u32(out, "qwen3.attention.value_length", kHeadDim);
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
size_t buildEmbedding(Builder& b, const Vocabulary& v) {
  auto n = static_cast<int64_t>(v.tokens.size());
  Matrix embd = b.matrix("token_embd.weight", kEmbd, n);
  size_t banned = 0;
  for (int64_t t = 0; t < n; ++t) {
    bool allowed = mayBeSampled(v.tokens[static_cast<size_t>(t)], v.types[static_cast<size_t>(t)]);
    banned += allowed ? 0 : 1;
    embd.set(kConstDim, t, kConstValue);
    embd.set(kGateDim, t, allowed ? 0.0f : kBannedValue);
  }
  return banned;
}

void buildBlock(Builder& b, int64_t block) {
  std::string p = "blk." + std::to_string(block) + ".";
  b.ones(p + "attn_norm.weight", kEmbd);
  b.ones(p + "ffn_norm.weight", kEmbd);
  b.ones(p + "attn_q_norm.weight", kHeadDim);
  b.ones(p + "attn_k_norm.weight", kHeadDim);
  b.matrix(p + "attn_q.weight", kEmbd, kHeads * kHeadDim);
  b.matrix(p + "attn_k.weight", kEmbd, kKvHeads * kHeadDim);
  b.matrix(p + "attn_v.weight", kEmbd, kKvHeads * kHeadDim);
  Matrix wo = b.matrix(p + "attn_output.weight", kHeads * kHeadDim, kEmbd);
  Matrix gate = b.matrix(p + "ffn_gate.weight", kEmbd, kFfn);
  Matrix up = b.matrix(p + "ffn_up.weight", kEmbd, kFfn);
  Matrix down = b.matrix(p + "ffn_down.weight", kFfn, kEmbd);

  // Only the gate unit below writes into kGateDim.
  for (int64_t i = 0; i < wo.inputs(); ++i) wo.set(i, kGateDim, 0.0f);
  for (int64_t u = 0; u < kFfn; ++u) down.set(u, kGateDim, 0.0f);
  if (block != 0) return;
  // Unit 0 reads the constant dimension only, so silu(gate) * up is always
  // large and positive, and writes it into kGateDim only.
  for (int64_t i = 0; i < kEmbd; ++i) {
    gate.set(i, 0, i == kConstDim ? 2.0f : 0.0f);
    up.set(i, 0, i == kConstDim ? 2.0f : 0.0f);
  }
  for (int64_t o = 0; o < kEmbd; ++o) down.set(0, o, o == kGateDim ? 1.0f : 0.0f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.gguf [VOCAB.gguf]\n", argv[0]);
    return 2;
  }
  const char* outPath = argv[1];
  const char* vocabPath = argc == 3 ? argv[2] : VELMO_QWEN2_VOCAB;

  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* vocab = gguf_init_from_file(vocabPath, params);
  if (!vocab) {
    std::fprintf(stderr, "cannot read vocabulary %s\n", vocabPath);
    return 1;
  }
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, vocab);
  keepTokenizerKeys(out);
  setArchitecture(out);
  Vocabulary v;
  if (!readVocabulary(vocab, out, v)) {
    std::fprintf(stderr, "unexpected vocabulary in %s\n", vocabPath);
    return 1;
  }

  size_t bytes = static_cast<size_t>(kEmbd) * v.tokens.size() * 2 + (64u << 20);
  ggml_init_params init{bytes, nullptr, /*no_alloc=*/false};
  ggml_context* ctx = ggml_init(init);
  Builder builder(ctx, out);
  size_t banned = buildEmbedding(builder, v);
  builder.ones("output_norm.weight", kEmbd);
  for (int64_t block = 0; block < kBlocks; ++block) buildBlock(builder, block);

  bool written = gguf_write_to_file(out, outPath, /*only_meta=*/false);
  std::fprintf(stderr, "velmo-tiny-model: %zu tokens, %zu never sampled, %s\n", v.tokens.size(), banned,
               written ? "written" : "write failed");
  ggml_free(ctx);
  gguf_free(out);
  gguf_free(vocab);
  return written ? 0 : 1;
}
