#pragma once
// Capturing the CoreError of a call in tests.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "util/call_stop.h"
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

// The display text of the error a call throws while running calls are asked
// to stop (util/call_stop.h), or "no error"; the request is lifted after it.
template <class F>
std::string error_text_when_stopping(F&& f) {
  stop_running_calls(true);
  std::string text = error_text(f);
  stop_running_calls(false);
  return text;
}

// A named call of a table of cases.
struct NamedCall {
  const char* name;
  std::function<void()> call;
};

// Each call ends with the stop error while running calls are asked to stop,
// and runs to its end once the request is lifted.
inline void expect_each_stops_when_asked(std::initializer_list<NamedCall> cases) {
  for (const NamedCall& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text_when_stopping(c.call), calls_stopped_error().display());
    EXPECT_NO_THROW(c.call());
  }
}

}  // namespace tq
