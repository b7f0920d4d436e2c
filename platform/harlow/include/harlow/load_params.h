#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harlow {

// KV-cache quantization of the MLX engine variant.
struct MlxKvCacheQuantization {
  std::int32_t kv_bits = 0;
  std::optional<std::int32_t> kv_group_size;
  std::optional<std::int32_t> quantization_kv_start;
};

// Load-time speculative decoding with a multi-token-prediction draft.
struct LoadSpeculativeDraftMtpParams {
  std::string engineText;
  std::optional<std::int32_t> nMax;
  std::optional<std::int32_t> nMin;
};

// One alternative today; the variant leaves room for further kinds.
using LoadSpeculativeDecodingParams = std::variant<LoadSpeculativeDraftMtpParams>;

// How a model is loaded. Field order and widths are part of the library's interface.
struct LoadParams {
  std::int32_t n_ctx = 2048;
  std::int32_t n_batch = 512;
  std::int32_t n_ubatch = 512;
  std::int32_t n_gpu_layers = 0;
  std::int32_t n_gpu_layers_exclude_moe = 0;
  std::optional<std::int32_t> n_threads;
  std::int32_t main_gpu = 0;
  std::array<float, 16> tensor_split{};
  std::int32_t split_mode = 1;  // 0 single GPU, 1 layer, 2 row, 3 tensor
  std::vector<std::int32_t> disabled_gpus;
  bool no_kv_offload = false;
  bool use_mmap = true;
  std::optional<bool> use_direct_io;
  bool use_mlock = true;
  std::optional<std::int32_t> engine_opt_int;  // engine-internal; callers leave it empty
  std::string mmproj_path;
  std::int32_t seed = -1;
  bool vocab_only = false;
  float rope_freq_base = 0.0f;
  float rope_freq_scale = 0.0f;
  std::int32_t n_parallel = 1;
  bool kv_unified = false;
  std::int32_t num_experts_used = 0;
  bool flash_attn = false;
  std::string vendor_lib_path;
  bool engine_flag = false;       // engine-internal; callers leave it false
  std::int32_t cache_type_k = 1;  // ggml tensor-type numbers; 1 is f16
  std::int32_t cache_type_v = 1;
  std::optional<MlxKvCacheQuantization> mlx_kv_cache_quantization;
  std::optional<bool> mlx_context_auto_fit;
  std::optional<bool> mlx_disk_cache;
  std::optional<LoadSpeculativeDecodingParams> speculativeDecoding;
  bool logits_all = false;
};

}  // namespace harlow
