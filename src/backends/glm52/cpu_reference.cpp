#include "backends/glm52/cpu_reference.h"

#include <cmath>
#include <cstdio>
#include <span>

#include "backends/glm52/forward_step.h"
#include "backends/glm52/gpu/glm_gpu.h"
#include "backends/glm52/setting_read.h"
#include "backends/glm52/settings_keys.h"
#include "storage/decode.h"
#include "storage/ggml_type.h"

namespace parvelin::glm52 {
namespace {

thread_local int32_t reference_token = -1;

using Vec = std::vector<float>;

// Row-major matrix (rows x cols) times x, sums in double.
Vec matvec(const Vec& w, const float* x, size_t rows, size_t cols) {
  Vec y(rows);
  for (size_t r = 0; r < rows; ++r) {
    double s = 0.0;
    for (size_t c = 0; c < cols; ++c) s += double(w[r * cols + c]) * double(x[c]);
    y[r] = static_cast<float>(s);
  }
  return y;
}

Vec rms_normalise(const float* x, const F32Tensor& w, size_t n, float eps) {
  double sq = 0.0;
  for (size_t i = 0; i < n; ++i) sq += double(x[i]) * double(x[i]);
  const float mean = static_cast<float>(sq / double(n));
  const float factor = 1.0f / std::sqrt(mean + eps);
  Vec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * factor * w[i];
  return out;
}

Vec silu_gate(const Vec& g, const Vec& u) {
  Vec act(g.size());
  for (size_t i = 0; i < g.size(); ++i) act[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
  return act;
}

float norm(const Vec& v) {
  double s = 0.0;
  for (float x : v) s += double(x) * double(x);
  return static_cast<float>(std::sqrt(s));
}

Vec vec_add(const Vec& a, const Vec& b) {
  Vec out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

void rotate(float* v, size_t width, int32_t position, float base, bool neox) {
  for (size_t i = 0; i < width / 2; ++i) {
    const double theta = double(position) * std::pow(double(base), -2.0 * double(i) / double(width));
    const size_t a = neox ? i : 2 * i;
    const size_t b = neox ? i + width / 2 : 2 * i + 1;
    const double x = v[a], y = v[b];
    v[a] = static_cast<float>(x * std::cos(theta) - y * std::sin(theta));
    v[b] = static_cast<float>(x * std::sin(theta) + y * std::cos(theta));
  }
}

bool decode(const RawTensor& t, uint64_t count, Vec& out) {
  auto v = glm_dequant_tensor(t, count);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool decode_at(const uint8_t* data, int32_t type, uint64_t count, Vec& out) {
  if (data == nullptr) return false;
  const auto bytes = ggml_packed_byte_len(static_cast<GgmlType>(type), count);
  if (!bytes) return false;
  RawTensor t;
  t.bytes.assign(data, data + *bytes);
  t.type = type;
  return decode(t, count, out);
}

}  // namespace

int32_t glm_reference_token() { return reference_token; }
void set_glm_reference_token(int32_t token) { reference_token = token; }

std::optional<std::vector<float>> glm_dequant_tensor(const RawTensor& tensor, uint64_t count) {
  const int32_t t = tensor.type;
  if (!tensor.present() || !(t == 0 || t == 1 || t == 6 || t == 8 || t == 12 || t == 13 || t == 14)) {
    return std::nullopt;
  }
  const auto bytes = ggml_packed_byte_len(static_cast<GgmlType>(t), count);
  if (!bytes || *bytes > tensor.size()) return std::nullopt;
  auto v = decode_to_f32_vec(static_cast<GgmlType>(t), std::span(tensor.data(), *bytes), count);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool glm_ref_mla_project(const GlmNativeModel& model, uint32_t token, int32_t position,
                         float* latent_key, size_t latent_key_length, float* query,
                         size_t query_length) {
  if (!model.arch_model || model.arch_model->layers.empty()) return false;
  const GlmArchModel& a = *model.arch_model;
  const GlmLayerWeights& w = a.layers[0];
  const size_t ne = model.n_embd, kvl = a.kvl, rope = a.rope_dims;
  if (latent_key_length != kvl + rope) return false;
  Vec x(ne);
  if (!glm_embed(model, token, x.data())) return false;
  if (w.attn_norm.size() < ne || w.attn_kv_a_norm.size() < kvl) return false;
  const Vec h = rms_normalise(x.data(), w.attn_norm, ne, model.rms_epsilon);
  Vec kv_a;
  if (!decode(w.attn_kv_a_mqa, (kvl + rope) * ne, kv_a)) return false;
  Vec kv = matvec(kv_a, h.data(), kvl + rope, ne);
  const Vec c = rms_normalise(kv.data(), w.attn_kv_a_norm, kvl, model.rms_epsilon);
  const bool neox = setting_atoi(kGlmNeox, 0) != 0;
  rotate(kv.data() + kvl, rope, position, model.rope_freq_base, neox);
  std::copy(c.begin(), c.end(), latent_key);
  std::copy(kv.begin() + long(kvl), kv.end(), latent_key + kvl);
  const size_t heads = model.head_count, qkh = a.qkh;
  if (query == nullptr || query_length != heads * qkh) return true;
  Vec q_a, q_b;
  if (!decode(w.attn_q_a, size_t(a.glm_q_lora) * ne, q_a) ||
      !decode(w.attn_q_b, heads * qkh * a.glm_q_lora, q_b) || w.attn_q_a_norm.size() < a.glm_q_lora) {
    return false;
  }
  const Vec qa_raw = matvec(q_a, h.data(), a.glm_q_lora, ne);
  const Vec qa = rms_normalise(qa_raw.data(), w.attn_q_a_norm, a.glm_q_lora, model.rms_epsilon);
  Vec q = matvec(q_b, qa.data(), heads * qkh, a.glm_q_lora);
  for (size_t hh = 0; hh < heads; ++hh) rotate(q.data() + hh * qkh + a.qk_nope, rope, position, model.rope_freq_base, neox);
  std::copy(q.begin(), q.end(), query);
  return true;
}

void glm_ref_single_token_check(const GlmNativeModel& model, uint32_t token) {
  if (!model.arch_model || model.arch_model->layers.empty()) return;
  const GlmArchModel& a = *model.arch_model;
  const GlmLayerWeights& w = a.layers[0];
  const size_t ne = model.n_embd, kvl = a.kvl, rope = a.rope_dims, heads = model.head_count;
  Vec x(ne);
  if (!glm_embed(model, token, x.data())) return;
  if (w.attn_norm.size() < ne || w.attn_kv_a_norm.size() < kvl || w.ffn_norm.size() < ne) return;
  Vec kv_a, v_b, o_w;
  if (!decode(w.attn_kv_a_mqa, (kvl + rope) * ne, kv_a) ||
      !decode(w.attn_v_b, heads * a.vh * kvl, v_b) ||
      !decode(w.attn_output, ne * heads * a.vh, o_w)) {
    return;
  }
  const Vec h = rms_normalise(x.data(), w.attn_norm, ne, model.rms_epsilon);
  const Vec kv = matvec(kv_a, h.data(), kvl + rope, ne);
  double sq = 0.0;
  for (size_t i = 0; i < kvl; ++i) sq += double(kv[i]) * double(kv[i]);
  const float latent_rms = static_cast<float>(std::sqrt(sq / double(kvl)));
  const Vec c = rms_normalise(kv.data(), w.attn_kv_a_norm, kvl, model.rms_epsilon);
  Vec attn;
  for (size_t hh = 0; hh < heads; ++hh) {
    const Vec head(v_b.begin() + long(hh * a.vh * kvl), v_b.begin() + long((hh + 1) * a.vh * kvl));
    const Vec out = matvec(head, c.data(), a.vh, kvl);
    attn.insert(attn.end(), out.begin(), out.end());
  }
  const Vec o = matvec(o_w, attn.data(), ne, heads * a.vh);
  const Vec x1 = vec_add(x, o);
  Vec x2 = x1;
  if (w.is_dense) {
    Vec g_w, u_w, d_w;
    if (!decode(w.ffn_gate, size_t(a.dense_ffn) * ne, g_w) ||
        !decode(w.ffn_up, size_t(a.dense_ffn) * ne, u_w) ||
        !decode(w.ffn_down, ne * a.dense_ffn, d_w)) {
      return;
    }
    const Vec h2 = rms_normalise(x1.data(), w.ffn_norm, ne, model.rms_epsilon);
    const Vec act = silu_gate(matvec(g_w, h2.data(), a.dense_ffn, ne), matvec(u_w, h2.data(), a.dense_ffn, ne));
    x2 = vec_add(x1, matvec(d_w, act.data(), ne, a.dense_ffn));
  }
  std::fprintf(stderr,
               "GLM CPU-ref L0 tok0: |attn|=%.4f |o_proj|=%.4f |x_after_attn|=%.4f "
               "|x_after_layer0|=%.4f (latent_rms=%.5f)\n",
               double(norm(attn)), double(norm(o)), double(norm(x1)), double(norm(x2)),
               double(latent_rms));
}

void glm_ref_two_token_check(const GlmNativeModel& model, uint32_t token) {
  if (!model.arch_model || model.arch_model->layers.empty()) return;
  const GlmArchModel& a = *model.arch_model;
  const GlmLayerWeights& w = a.layers[0];
  const size_t kvl = a.kvl, rope = a.rope_dims, heads = model.head_count, qkh = a.qkh;
  const size_t nope = a.qk_nope;
  Vec k0(kvl + rope), k1(kvl + rope), q(heads * qkh);
  if (!glm_ref_mla_project(model, uint32_t(glm_reference_token()), 0, k0.data(), k0.size(),
                           nullptr, 0) ||
      !glm_ref_mla_project(model, token, 1, k1.data(), k1.size(), q.data(), q.size())) {
    return;
  }
  Vec k_b, v_b;
  if (!decode(w.attn_k_b, heads * kvl * nope, k_b) || !decode(w.attn_v_b, heads * a.vh * kvl, v_b)) {
    return;
  }
  const double s = 1.0 / std::sqrt(double(qkh));
  Vec attn;
  float h0_maxw = 0.0f;
  for (size_t hh = 0; hh < heads; ++hh) {
    const float* qh = q.data() + hh * qkh;
    double score[2];
    const Vec* rows[2] = {&k0, &k1};
    for (int t = 0; t < 2; ++t) {
      double dot = 0.0;
      for (size_t c = 0; c < kvl; ++c) {
        double lat = 0.0;
        for (size_t d = 0; d < nope; ++d) lat += double(k_b[(hh * kvl + c) * nope + d]) * double(qh[d]);
        dot += float(lat) * double((*rows[t])[c]);
      }
      for (size_t r = 0; r < rope; ++r) dot += double(qh[nope + r]) * double((*rows[t])[kvl + r]);
      score[t] = s * dot;
    }
    const double m = std::max(score[0], score[1]);
    const double e0 = std::exp(score[0] - m), e1 = std::exp(score[1] - m);
    const double w0 = e0 / (e0 + e1), w1 = e1 / (e0 + e1);
    if (hh == 0) h0_maxw = static_cast<float>(std::max(w0, w1));
    for (size_t j = 0; j < a.vh; ++j) {
      double o = 0.0;
      for (size_t c = 0; c < kvl; ++c) o += double(v_b[(hh * a.vh + j) * kvl + c]) * (w0 * k0[c] + w1 * k1[c]);
      attn.push_back(static_cast<float>(o));
    }
  }
  std::fprintf(stderr, "GLM CPU-ref L0 tok1(pos1): |attn|=%.4f h0_maxw=%.4f\n", double(norm(attn)),
               double(h0_maxw));
}

void glm_ref_router_check(GlmNativeModel& model, const F32Tensor& router, const float* gpu_scores,
                          int32_t experts, int32_t layer) {
  const size_t ne = model.n_embd;
  if (router.size() < size_t(experts) * ne) return;
  Vec h(ne);
  if (g52_gpu_get_hidden(model.gpu.get(), h.data()) != 0) return;
  float cpu_best = -1e30f, gpu_best = -1e30f;
  int32_t cpu_arg = -1, gpu_arg = -1;
  double max_diff = 0.0;
  for (int32_t e = 0; e < experts; ++e) {
    double dot = 0.0;
    for (size_t i = 0; i < ne; ++i) dot += double(router[size_t(e) * ne + i]) * double(h[i]);
    const float cpu = static_cast<float>(1.0 / (1.0 + std::exp(-float(dot))));
    if (cpu > cpu_best) {
      cpu_best = cpu;
      cpu_arg = e;
    }
    if (gpu_scores[e] > gpu_best) {
      gpu_best = gpu_scores[e];
      gpu_arg = e;
    }
    const double diff = std::fabs(double(cpu) - double(gpu_scores[e]));
    if (!std::isnan(diff)) max_diff = std::max(max_diff, diff);
  }
  std::fprintf(stderr,
               "GLM CPU-ref router L%d: max|cpu-gpu|=%.5f cpu_argmax=%d(%.4f) g52_gpu_argmax=%d(%.4f)\n",
               layer, max_diff, cpu_arg, double(cpu_best), gpu_arg, double(gpu_best));
}

void glm_cpu_reference(GlmNativeModel& model, const GlmLayerWeights& w, int32_t layer,
                       const uint64_t* pointers, const int32_t* ids, const float* weights,
                       int32_t n) {
  const GlmArchModel& a = *model.arch_model;
  const size_t ne = model.n_embd, mi = a.mi;
  Vec h(ne);
  if (g52_gpu_get_hidden(model.gpu.get(), h.data()) != 0) return;
  Vec routed(ne, 0.0f);
  const int32_t down_type = int32_t(model.layers[size_t(layer)].expert_down_type);
  for (int32_t k = 0; k < n; ++k) {
    const auto* base = reinterpret_cast<const uint8_t*>(pointers[k]);
    Vec g, u, d;
    if (base == nullptr || !decode_at(base, int32_t(model.expert_gate_type), mi * ne, g) ||
        !decode_at(base + model.expert_gate_bytes, int32_t(model.expert_up_type), mi * ne, u) ||
        !decode_at(base + model.expert_gate_bytes + model.expert_up_bytes, down_type, mi * ne, d)) {
      return;
    }
    const Vec act = silu_gate(matvec(g, h.data(), mi, ne), matvec(u, h.data(), mi, ne));
    const Vec out = matvec(d, act.data(), ne, mi);
    for (size_t i = 0; i < ne; ++i) routed[i] += weights[k] * out[i];
  }
  const size_t shared = model.n_shared;
  Vec shared_out(ne, 0.0f);  // stays zero for a model without a shared expert
  if (shared != 0) {
    Vec g, u, d;
    if (!decode(w.ffn_gate_shexp, shared * ne, g) || !decode(w.ffn_up_shexp, shared * ne, u) ||
        !decode(w.ffn_down_shexp, ne * shared, d)) {
      return;
    }
    const Vec act = silu_gate(matvec(g, h.data(), shared, ne), matvec(u, h.data(), shared, ne));
    shared_out = matvec(d, act.data(), ne, shared);
  }
  std::fprintf(stderr, "GLM CPU-ref MoE L%d: |routed|=%.4f |shared|=%.4f (experts %d %d %d ...)\n",
               layer, double(norm(routed)), double(norm(shared_out)), n > 0 ? ids[0] : -1,
               n > 1 ? ids[1] : -1, n > 2 ? ids[2] : -1);
}

}  // namespace parvelin::glm52
