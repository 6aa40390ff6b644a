#pragma once
// Sized buffers whose exhausted allocation becomes a core error.
#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

#include "util/core_error.h"

namespace tq {

// n value-initialised elements, or InternalBug "{what} allocation failed".
template <class T>
std::vector<T> alloc_buffer(size_t n, std::string_view what) {
  try {
    return std::vector<T>(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(what);
  }
}

// n copies of `value`, or InternalBug "{what} allocation failed".
template <class T>
std::vector<T> alloc_filled(size_t n, T value, std::string_view what) {
  try {
    return std::vector<T>(n, value);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(what);
  }
}

}  // namespace tq
