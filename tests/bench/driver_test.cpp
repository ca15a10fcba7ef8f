#include "bench/driver.h"

#include <gtest/gtest.h>

namespace parvelin::bench {
namespace {

TEST(ErrorReportText, CausesAreIndentedOrNumbered) {
  EXPECT_EQ(error_report_text(Error("top")), "Error: top\n");
  EXPECT_EQ(error_report_text(Error("reading preset p", Error("gone\nreally"))),
            "Error: reading preset p\n\nCaused by:\n    gone\n    really\n");
  EXPECT_EQ(error_report_text(Error("a", Error("b", Error("c\nd")))),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
}

TEST(BenchMain, ChecksRunBeforeTheModelIsOpened) {
  Args args;
  args.model = "/nonexistent/model.gguf";
  auto r = bench_main(args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model image does not exist: /nonexistent/model.gguf");
}

}  // namespace
}  // namespace parvelin::bench
