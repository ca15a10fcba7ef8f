/*
 * Checks that staging_buffer_for keeps an AlignedBuffer's memory when a request fits, regrows it
 * aligned to kDirectIoAlignment when it does not, and leaves it untouched when the size cannot
 * form an aligned layout. It also checks that io_error_from_errno accepts either sign of an errno
 * value.
 */
#include "io/aligned_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "io/file_io_error.h"

namespace parvelin::io {
namespace {

TEST(StagingBuffer, ReusesMemoryThatFitsAndGrowsAligned) {
  AlignedBuffer buffer;
  auto first = staging_buffer_for(buffer, 10000);
  ASSERT_TRUE(first);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(*first) % kDirectIoAlignment, 0u);
  EXPECT_EQ(buffer.capacity(), 10000u);

  // 4096 fits in the 10000 bytes already held, so the same pointer comes back and the capacity is
  // not shrunk.
  auto smaller = staging_buffer_for(buffer, 4096);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(*smaller, *first);
  EXPECT_EQ(buffer.capacity(), 10000u);

  auto larger = staging_buffer_for(buffer, 1 << 20);
  ASSERT_TRUE(larger);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(*larger) % kDirectIoAlignment, 0u);
  EXPECT_EQ(buffer.capacity(), uint64_t{1} << 20);
  static_cast<unsigned char*>(*larger)[(1 << 20) - 1] = 7;  // the whole range is usable
}

TEST(StagingBuffer, RefusesSizesBeyondAnAlignedLayoutAndKeepsTheOldBuffer) {
  AlignedBuffer buffer;
  ASSERT_TRUE(staging_buffer_for(buffer, 4096));
  void* before = buffer.data();
  // UINT64_MAX cannot form an aligned layout, so the call fails with no path and the 4096-byte
  // allocation survives.
  auto failed = staging_buffer_for(buffer, UINT64_MAX);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().path.empty());
  EXPECT_EQ(failed.error().message.rfind("invalid aligned layout: ", 0), 0u);
  EXPECT_EQ(buffer.data(), before);
  EXPECT_EQ(buffer.capacity(), 4096u);
}

TEST(IoErrorFromErrno, DescribesEitherSignInTheOsErrorForm) {
  for (int32_t value : {5, -5}) {
    FileIoError error = io_error_from_errno(value);
    EXPECT_EQ(error.path, "");
    EXPECT_EQ(error.message, "Input/output error (os error 5)");
  }
  EXPECT_EQ(io_error_from_errno(-22).message, "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace parvelin::io
