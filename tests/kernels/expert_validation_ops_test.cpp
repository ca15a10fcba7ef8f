// Every validation check of the expert matrix-vector, Q2_K expert and router operations: the
// first failing check decides the message, status 1, nothing launched; valid calls launch once.
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.h"
#include "validation_cases.h"

namespace parvelin::kernels {
namespace {

using namespace testing;

// All buffers are null and the offset is 0, so only kind, counts, sizes and rows per block decide
// the outcome.
CatalogStatus matvec(KernelCatalogHandle h, int32_t kind, int32_t experts, int32_t rows,
                     int32_t cols, int32_t rows_per_block) {
  return kernel_catalog_expert_matvec(h, nullptr, kind, nullptr, nullptr, nullptr, experts, rows,
                                      cols, 0, rows_per_block);
}

// Gate and up offsets are exposed because validation requires the up offset to be greater than the
// gate offset.
CatalogStatus gate_up(KernelCatalogHandle h, int32_t type, int32_t experts, int32_t rows,
                      int32_t cols, uint64_t gate, uint64_t up, int32_t rows_per_block) {
  return kernel_catalog_expert_gate_up_silu(h, nullptr, type, nullptr, nullptr, nullptr, experts,
                                            rows, cols, gate, up, rows_per_block);
}

// Only rows and cols vary; every pointer is null.
CatalogStatus q8_fused(KernelCatalogHandle h, int32_t rows, int32_t cols) {
  return kernel_catalog_q8_0_gate_up_silu_dp4a_mw_4(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, rows, cols);
}

// The flag is the per-expert-input switch, which must be 0 or 1.
CatalogStatus q2k_experts(KernelCatalogHandle h, int32_t experts, int32_t rows, int32_t cols,
                          int32_t flag) {
  return kernel_catalog_q2k_matvec_dp4a_experts(h, nullptr, nullptr, nullptr, nullptr, experts,
                                                rows, cols, 0, flag);
}

// Separate expert and tile counts, each with its own message, plus the indexed-input flag, which
// must be 0 or 1.
CatalogStatus q2k_grouped(KernelCatalogHandle h, int32_t experts, int32_t tiles, int32_t rows,
                          int32_t cols, int32_t flag) {
  return kernel_catalog_q2k_matvec_dp4a_grouped_8(h, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, experts, tiles, rows,
                                                  cols, 0, flag);
}

// Items is the token count; rows and cols are the matrix shape.
CatalogStatus q2k_indexed(KernelCatalogHandle h, int32_t rows, int32_t cols, int32_t items) {
  return kernel_catalog_q2k_batch_indexed_8(h, nullptr, nullptr, 0, nullptr, nullptr, nullptr, rows,
                                            cols, items);
}

// Same scalar arguments as q2k_indexed, with two fewer pointers.
CatalogStatus q2k_contig(KernelCatalogHandle h, int32_t rows, int32_t cols, int32_t items) {
  return kernel_catalog_q2k_batch_contig_8(h, nullptr, nullptr, 0, nullptr, nullptr, rows, cols,
                                           items);
}

// One message covers both a kind outside 0..4 and a rows-per-block outside 1..32.
constexpr const char* kKind = "invalid expert matvec kind or rows per block";
constexpr const char* kFusedType = "invalid fused expert type or rows per block";
constexpr const char* kExperts = "expert count must be positive";
// Reported when rows is not positive; rows is checked before cols, since rows 0 with cols 0 gives
// this message.
constexpr const char* kDim = "kernel dimension must be positive";
// Reported for a non-positive column count in the matvec, fused and Q2_K expert paths, and for a
// non-positive item count in the batch paths.
constexpr const char* kTokens = "token count must be positive";
// For the batch Q2_K paths, cols 0 gets this message rather than kTokens.
constexpr const char* kBatchCols =
    "batched Q2_K input dimension must be a positive multiple of 256";

// Each case has a name, a call and either the expected first message or nullptr for a valid call.
// The cases pin the check order: kind before experts (kind 7 with 0 experts reports the kind),
// experts before the flag, and rows before cols. The up-offset case with gate 1<<63 and up 5 shows
// the offsets are compared as unsigned values. 7168 = 28 * 256 is accepted, while 300, 7000, 6000
// and 544 are rejected as non-multiples of 256.
const MessageCase kCases[] = {
    // expert_matvec
    {"kind 5", [](auto h) { return matvec(h, 5, 8, 64, 256, 8); }, kKind},
    {"kind -1", [](auto h) { return matvec(h, -1, 8, 64, 256, 8); }, kKind},
    {"rows per block 0", [](auto h) { return matvec(h, 0, 8, 64, 256, 0); }, kKind},
    {"rows per block 33", [](auto h) { return matvec(h, 0, 8, 64, 256, 33); }, kKind},
    {"rows per block 32", [](auto h) { return matvec(h, 0, 8, 64, 256, 32); }, nullptr},
    {"kind 4 rows per block 1", [](auto h) { return matvec(h, 4, 1, 1, 256, 1); }, nullptr},
    {"kind checked before experts", [](auto h) { return matvec(h, 7, 0, 64, 256, 8); }, kKind},
    {"experts 0", [](auto h) { return matvec(h, 0, 0, 64, 256, 8); }, kExperts},
    {"rows 0", [](auto h) { return matvec(h, 1, 2, 0, 0, 8); }, kDim},
    {"cols 0", [](auto h) { return matvec(h, 2, 2, 64, 0, 8); }, kTokens},
    {"cols 300", [](auto h) { return matvec(h, 3, 2, 64, 300, 8); },
     "expert matvec input dimension must be a positive multiple of 256"},
    // expert_gate_up_silu
    {"fused type 5", [](auto h) { return gate_up(h, 5, 8, 64, 256, 0, 1, 8); }, kFusedType},
    {"fused type 6 rows per block 33", [](auto h) { return gate_up(h, 6, 8, 64, 256, 0, 1, 33); },
     kFusedType},
    {"fused experts -2", [](auto h) { return gate_up(h, 4, -2, 64, 256, 0, 1, 8); }, kExperts},
    {"fused rows 0", [](auto h) { return gate_up(h, 4, 1, 0, 256, 0, 1, 8); }, kDim},
    {"fused cols 0", [](auto h) { return gate_up(h, 4, 1, 64, 0, 0, 1, 8); }, kTokens},
    {"fused cols 7000", [](auto h) { return gate_up(h, 4, 1, 64, 7000, 0, 1, 8); },
     "expert gate/up input dimension must be a positive multiple of 256"},
    {"fused cols 7168", [](auto h) { return gate_up(h, 4, 1, 64, 7168, 0, 1, 8); }, nullptr},
    {"up offset equal to gate", [](auto h) { return gate_up(h, 4, 1, 64, 256, 0, 0, 8); },
     "expert up-weight offset must follow the gate weight"},
    {"up offset below gate (unsigned)",
     [](auto h) { return gate_up(h, 6, 1, 64, 256, uint64_t{1} << 63, 5, 8); },
     "expert up-weight offset must follow the gate weight"},
    {"up offset 1", [](auto h) { return gate_up(h, 6, 1, 64, 256, 0, 1, 8); }, nullptr},
    // q8_0_gate_up_silu_dp4a_mw_4
    {"q8 fused rows 0", [](auto h) { return q8_fused(h, 0, 0); }, kDim},
    {"q8 fused cols -32", [](auto h) { return q8_fused(h, 3, -32); }, kTokens},
    {"q8 fused cols 48", [](auto h) { return q8_fused(h, 3, 48); },
     "fused multi-warp Q8_0 dimension must be a positive multiple of 32"},
    {"q8 fused cols 64", [](auto h) { return q8_fused(h, 3, 64); }, nullptr},
    // q2k_matvec_dp4a_experts
    {"q2k experts 0 flag 5", [](auto h) { return q2k_experts(h, 0, 64, 256, 5); }, kExperts},
    {"q2k rows 0", [](auto h) { return q2k_experts(h, 2, 0, 256, 0); }, kDim},
    {"q2k cols 0", [](auto h) { return q2k_experts(h, 2, 64, 0, 0); }, kTokens},
    {"q2k cols 6000", [](auto h) { return q2k_experts(h, 2, 64, 6000, 0); },
     "Q2_K expert input dimension must be a positive multiple of 256"},
    {"q2k flag 2", [](auto h) { return q2k_experts(h, 2, 64, 256, 2); },
     "Q2_K per-expert-input flag must be zero or one"},
    {"q2k flag -1", [](auto h) { return q2k_experts(h, 2, 64, 256, -1); },
     "Q2_K per-expert-input flag must be zero or one"},
    {"q2k flag 1", [](auto h) { return q2k_experts(h, 2, 64, 256, 1); }, nullptr},
    // q2k_matvec_dp4a_grouped_8
    {"grouped experts 0", [](auto h) { return q2k_grouped(h, 0, 0, 0, 0, 9); },
     "grouped Q2_K expert count must be positive"},
    {"grouped tiles 0", [](auto h) { return q2k_grouped(h, 3, 0, 64, 256, 0); },
     "grouped Q2_K tile count must be positive"},
    {"grouped rows 0", [](auto h) { return q2k_grouped(h, 3, 3, 0, 256, 0); }, kDim},
    {"grouped cols 0", [](auto h) { return q2k_grouped(h, 3, 3, 64, 0, 0); }, kTokens},
    {"grouped cols 512+32", [](auto h) { return q2k_grouped(h, 3, 3, 64, 544, 0); },
     "grouped Q2_K input dimension must be a positive multiple of 256"},
    {"grouped flag -1", [](auto h) { return q2k_grouped(h, 3, 3, 64, 256, -1); },
     "grouped Q2_K indexed-input flag must be zero or one"},
    {"grouped flag 1", [](auto h) { return q2k_grouped(h, 3, 3, 64, 256, 1); }, nullptr},
    // q2k_batch_indexed_8 and q2k_batch_contig_8
    {"indexed rows 0", [](auto h) { return q2k_indexed(h, 0, 0, 0); }, kDim},
    {"indexed items 0", [](auto h) { return q2k_indexed(h, 5, 0, 0); }, kTokens},
    {"indexed cols 6000", [](auto h) { return q2k_indexed(h, 5, 6000, 9); }, kBatchCols},
    {"indexed cols 0", [](auto h) { return q2k_indexed(h, 5, 0, 9); }, kBatchCols},
    {"indexed valid", [](auto h) { return q2k_indexed(h, 5, 512, 9); }, nullptr},
    {"contig rows -1", [](auto h) { return q2k_contig(h, -1, 256, 1); }, kDim},
    {"contig items -3", [](auto h) { return q2k_contig(h, 1, 256, -3); }, kTokens},
    {"contig cols -256", [](auto h) { return q2k_contig(h, 1, -256, 1); }, kBatchCols},
    {"contig valid", [](auto h) { return q2k_contig(h, 1, 256, 1); }, nullptr},
    // router_act and router_act_batch
    {"router experts 0", [](auto h) { return kernel_catalog_router_act(h, nullptr, nullptr, 0); },
     "router dimension must be positive"},
    {"router experts 1", [](auto h) { return kernel_catalog_router_act(h, nullptr, nullptr, 1); },
     nullptr},
    {"router batch experts 0",
     [](auto h) { return kernel_catalog_router_act_batch(h, nullptr, nullptr, 0, 0); }, kDim},
    {"router batch tokens 0",
     [](auto h) { return kernel_catalog_router_act_batch(h, nullptr, nullptr, 256, 0); }, kTokens},
};

// Runs every row of kCases through the shared expect_validation_messages helper.
TEST(ExpertValidation, FirstFailingCheckDecidesStatusAndTextAndNothingLaunches) {
  expect_validation_messages(kCases);
}

// Every argument is invalid here (kind 9, zero counts), yet the null-handle message wins, and
// neither call records any launch.
TEST(ExpertValidation, NullHandleIsRefusedBeforeAnyArgumentCheck) {
  RecordOnly record;
  EXPECT_EQ(matvec(nullptr, 9, 0, 0, 0, 0), 1);
  EXPECT_EQ(last_error_text(), "kernel catalog handle is null");
  EXPECT_EQ(q2k_grouped(nullptr, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(last_error_text(), "kernel catalog handle is null");
  EXPECT_TRUE(record.take().empty());
}

}  // namespace
}  // namespace parvelin::kernels
