/*
 * Provides checks that stop the process when a condition does not hold. Both macros evaluate the
 * condition once, log its source text and the enclosing function, then call runtime_abort, which
 * does not return, so the code after a check can rely on the condition.
 */
#pragma once

#include "executorch/runtime/platform/abort.h"
#include "executorch/runtime/platform/log.h"

// Aborts the process with a Fatal log line when `_cond` is false.
#define ET_CHECK_MSG(_cond, _format, ...)                                       \
  do {                                                                          \
    if (!(_cond)) {                                                             \
      ET_LOG(Fatal, "In function %s(), assert failed (%s): " _format, __func__, \
             #_cond __VA_OPT__(, ) __VA_ARGS__);                                \
      ::executorch::runtime::runtime_abort();                                   \
    }                                                                           \
  } while (0)

// The do/while (0) wrapper makes the macro one statement, so it also works in an unbraced if that
// has an else.
#define ET_CHECK(_cond)                                                       \
  do {                                                                        \
    if (!(_cond)) {                                                           \
      ET_LOG(Fatal, "In function %s(), assert failed: %s", __func__, #_cond); \
      ::executorch::runtime::runtime_abort();                                 \
    }                                                                         \
  } while (0)
