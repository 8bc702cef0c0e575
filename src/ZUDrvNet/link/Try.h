#pragma once
// Early return of an error inside the library, which works in results throughout.

#include "ZUDrvNet/link/Result.h"

// Inside a function returning a Result: the value of `expr`, or return its error.
// NOLINTBEGIN(bugprone-macro-parentheses): `var` names the variable the value lands in
#define ZUDRV_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return ::tl::unexpected(std::move(var).error())
// NOLINTEND(bugprone-macro-parentheses)
// The same for a Status.
#define ZUDRV_CHECK(expr)                                                                                       \
  do {                                                                                                          \
    if (auto zudrv_status_ = (expr); !zudrv_status_) return ::tl::unexpected(std::move(zudrv_status_).error()); \
  } while (false)
