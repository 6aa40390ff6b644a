#pragma once
// Fit profiling: named phase timers per thread, switched on when the
// environment variable TALQUORN_PROFILE is set (to anything, even empty).
// Reports go to standard error only.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

struct ProfilePhase {
  const char* name;  // static lifetime
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below 1e9
};

// The calling thread's switch, read from the environment on first use and
// kept for the thread's life.
bool init_profile_enabled();
// Adds a duration to the calling thread's phase `name` (appended when new).
void profile_add_phase(const char* name, std::chrono::nanoseconds d);
// Empties the calling thread's table.
void profile_reset();
// Prints the calling thread's report to stderr when profiling is on.
void profile_report();
// Prints one "[mem]" line to stderr when profiling is on and the figures can be read.
void profile_log_memory(std::string_view label);

// The calling thread's table (for tests).
const std::vector<ProfilePhase>& profile_phases();
// Report text of a table.
std::string format_fit_profile(const std::vector<ProfilePhase>& phases);
// Memory line from the text of a status file, or empty when a figure is missing.
std::string format_memory_line(std::string_view label, std::string_view status_text);

// Fixed-point text of v with `decimals` digits after the point (the exact
// binary value rounded, ties to even); "NaN", "inf", "-inf" otherwise.
std::string fixed_text(double v, int decimals);
// Writes a profile line to stderr as it stands (the caller decides whether
// profiling is on).
void profile_write(std::string_view text);

// Times a scope into a phase; costs one thread-local read when profiling is off.
class ProfileSpan {
 public:
  explicit ProfileSpan(const char* name) : name_(name), on_(init_profile_enabled()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~ProfileSpan() {
    if (on_) profile_add_phase(name_, std::chrono::steady_clock::now() - start_);
  }
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;

 private:
  const char* name_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tq
