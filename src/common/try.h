// Early return of the error of an Expected/Result, keeping call sites to one line each.
#pragma once

#include <utility>

#include "common/result.h"

// PARVELIN_TRY(var, expr): evaluates expr; on error returns it, else moves the value into var.
#define PARVELIN_TRY(var, expr)                                                        \
  auto var##_result_ = (expr);                                                         \
  if (!var##_result_) return ::parvelin::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

// PARVELIN_CHECK(expr): evaluates a Result<void, E>-like expression and returns its error.
#define PARVELIN_CHECK(expr)                                                             \
  do {                                                                                   \
    auto check_result_ = (expr);                                                         \
    if (!check_result_) return ::parvelin::unexpected(std::move(check_result_).error()); \
  } while (0)
