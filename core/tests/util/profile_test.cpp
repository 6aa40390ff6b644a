/*
 * Tests the profiling helpers. profile_add_phase sums durations per phase name into a table that
 * profile_phases reads and profile_reset clears. format_fit_profile renders such a table as a
 * report, and format_memory_line turns process status text into a memory line. The
 * TALQUORN_PROFILE switch is read through init_profile_enabled once per thread, so tests that
 * change the environment do their checks on fresh threads. profile_report and profile_log_memory
 * write to stderr only when that switch is on.
 */
#include "util/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tq {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(Profile, PhasesSumWithNanosecondCarryInFirstUseOrder) {
  profile_reset();
  for (int i = 0; i < 3; ++i) profile_add_phase("grad_hess", 600ms);
  profile_add_phase("grow_tree", 999999999ns);
  // Names are compared by content, not by address.
  const std::string other = "grow_tree";
  profile_add_phase(other.c_str(), 2ns);
  const auto& phases = profile_phases();
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_STREQ(phases[0].name, "grad_hess");
  // Three adds of 600 ms give 1.8 s, kept as 1 second and 800000000 nanoseconds.
  EXPECT_EQ(phases[0].seconds, 1u);
  EXPECT_EQ(phases[0].nanos, 800000000u);
  // 999999999 ns plus 2 ns carries over into 1 second and 1 nanosecond.
  EXPECT_EQ(phases[1].seconds, 1u);
  EXPECT_EQ(phases[1].nanos, 1u);
  profile_reset();
  EXPECT_TRUE(profile_phases().empty());
}

TEST(Profile, ReportListsLongestFirstWithSharesOfTopLevelTotal) {
  // Only names without a '.' count toward the total, 3 + 1 = 4 s, so grow_tree shows 75.0% and the
  // nested span shows no share; lines are sorted longest first.
  const std::vector<ProfilePhase> phases = {{"grow_tree", 3, 0}, {"grad_hess", 1, 0}, {"grow.split_find", 2, 0}};
  EXPECT_EQ(format_fit_profile(phases),
            "[tal-quorn fit profile] top-level phases 4.00s (nested '.' spans are subsets):\n"
            "  grow_tree                   3.000s   75.0%\n"
            "  grow.split_find             2.000s  \n"
            "  grad_hess                   1.000s   25.0%\n");
  // Equal durations keep table order; long names push the line right;
  // an empty table divides by 1e-9 without failing.
  const std::vector<ProfilePhase> ties = {
      {"b", 0, 500}, {"refine.backtrack_eval_long_name", 0, 5000000}, {"a", 0, 500}};
  EXPECT_EQ(format_fit_profile(ties),
            "[tal-quorn fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n"
            "  refine.backtrack_eval_long_name    0.005s  \n"
            "  b                           0.000s   50.0%\n"
            "  a                           0.000s   50.0%\n");
  EXPECT_EQ(format_fit_profile({}), "[tal-quorn fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n");
}

TEST(Profile, MemoryLineFromStatusText) {
  const std::string status =
      "Name:\tpython3\nVmPeak:\t  900 kB\r\nVmHWM:\t  204800 kB\r\nVmRSS:\t    1536 kB\nVmRSS:\t  102912 kB\n";
  // The later VmRSS line wins; 102912 kB is 100.5 MB and 103936 kB is
  // 101.5 MB: halves round to even.
  EXPECT_EQ(format_memory_line("fit start", status), "[mem] fit start              rss    100 MB   peak    200 MB\n");
  // The peak of 1048576000 kB divided by 1024 is 1024000 MB, and the rss of 103936 kB shows as
  // 102.
  EXPECT_EQ(format_memory_line("after cell_refit", "VmRSS: 103936 kB\nVmHWM: 1048576000 kB\n"),
            "[mem] after cell_refit       rss    102 MB   peak 1024000 MB\n");
  const std::pair<const char*, const char*> unset[] = {
      {"no peak", "VmRSS:\t 100 kB\n"},
      {"unreadable figure", "VmRSS:\t 100 kB\nVmHWM:\t lots kB\n"},
      {"missing figure", "VmRSS:\t 100 kB\nVmHWM:\n"},
      {"key must be the first token", "VmRSS:\t 100 kB\nx VmHWM: 100 kB\n"},
      {"empty", ""},
  };
  // Each of these texts lacks a usable VmHWM figure or has none, and the result is then the empty
  // string rather than a partial line.
  for (const auto& [label, text] : unset) EXPECT_EQ(format_memory_line("x", text), "") << label;
}

// The switch is read once per thread: later changes to the environment do
// not reach a thread that has asked, but do reach a new thread.
TEST(Profile, SwitchIsReadOncePerThread) {
  auto in_new_thread = [] {
    bool on = false;
    // A fresh thread makes init_profile_enabled read the environment anew.
    std::thread([&] { on = init_profile_enabled(); }).join();
    return on;
  };
  ::setenv("TALQUORN_PROFILE", "", 1);
  EXPECT_TRUE(in_new_thread());  // set to the empty string counts as on
  bool first = false;
  bool second = true;
  std::thread t([&] {
    first = init_profile_enabled();
    ::unsetenv("TALQUORN_PROFILE");
    // This thread has already read the switch, so unsetting it leaves second true.
    second = init_profile_enabled();
  });
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(in_new_thread());
}

TEST(Profile, ReportAndMemoryLinesGoToStderrOnlyWhenOn) {
  bool on_printed = false;
  std::string on_text;
  std::string off_text;
  ::setenv("TALQUORN_PROFILE", "1", 1);
  // Each block runs on a new thread so that it reads the switch after the setenv or unsetenv just
  // before it.
  std::thread([&] {
    ::testing::internal::CaptureStderr();
    profile_reset();
    profile_add_phase("grow_tree", 2s);
    profile_report();
    profile_add_phase("grow_tree", 1s);
    profile_report();  // no reset: both intervals summed
    profile_log_memory("fit start");
    on_text = ::testing::internal::GetCapturedStderr();
    on_printed = true;
  }).join();
  ::unsetenv("TALQUORN_PROFILE");
  std::thread([&] {
    ::testing::internal::CaptureStderr();
    profile_add_phase("grow_tree", 1s);
    profile_report();
    profile_log_memory("fit start");
    off_text = ::testing::internal::GetCapturedStderr();
  }).join();
  ASSERT_TRUE(on_printed);
  // The first report shows 2 s; the second, made without a reset, shows 2 + 1 = 3 s.
  EXPECT_NE(on_text.find("top-level phases 2.00s"), std::string::npos) << on_text;
  EXPECT_NE(on_text.find("top-level phases 3.00s"), std::string::npos) << on_text;
  EXPECT_NE(on_text.find("[mem] fit start              rss "), std::string::npos) << on_text;
  // With the switch off, neither the report nor the memory line writes anything.
  EXPECT_EQ(off_text, "");
}

}  // namespace
}  // namespace tq
