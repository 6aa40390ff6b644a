#pragma once
// Capturing the CoreError of a call in tests.
#include <gtest/gtest.h>

#include <string>

#include "util/core_error.h"

namespace tq {

// The error a call must throw; a test failure when it throws none.
template <class F>
CoreError error_of(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a CoreError";
  return CoreError::internal_bug("no error");
}

// The display text of the error a call throws, or "no error".
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e.display();
  }
  return "no error";
}

}  // namespace tq
