#include "engine/profile.h"

namespace tq {
// Implementation pending: profiling is off until the phase table lands.
bool init_profile_enabled() { return false; }
void profile_add_phase(const char*, std::chrono::nanoseconds) {}
void profile_reset() {}
void profile_report() {}
void profile_log_memory(std::string_view) {}
const std::vector<ProfilePhase>& profile_phases() {
  static thread_local std::vector<ProfilePhase> empty;
  return empty;
}
std::string format_fit_profile(const std::vector<ProfilePhase>&) { return {}; }
std::string format_memory_line(std::string_view, std::string_view) { return {}; }
}  // namespace tq
