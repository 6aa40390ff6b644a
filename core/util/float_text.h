#pragma once
// Float text for messages: the shortest decimal digits that read back to the
// same value in the value's own width, laid out without an exponent.
// Locale-independent (std::to_chars); never printf or iostreams.
#include <string>

namespace tq {

// 1e20f -> "100000000000000000000", 1e-7f -> "0.0000001", 2.0 -> "2",
// -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
void append_float_text(std::string& out, float v);
void append_float_text(std::string& out, double v);
std::string float_text(float v);
std::string float_text(double v);

}  // namespace tq
