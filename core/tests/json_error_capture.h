#pragma once
// Capturing the JsonReadError of reading one whole JSON text in tests.
#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace tq {

// Reads `text` as one value with `read(reader)`; the error's display text,
// or "ok" when it reads cleanly.
template <class F>
std::string error_of(std::string_view text, F read) {
  JsonReader r(text);
  try {
    read_whole(r, [&] { (void)read(r); });
  } catch (const JsonReadError& e) {
    return e.display(text);
  }
  return "ok";
}

}  // namespace tq
