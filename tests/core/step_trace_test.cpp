#include "core/step_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using dorlix::StepTrace;
using dorlix::trace_step;
using dorlix::TraceScope;
using namespace std::chrono_literals;

TEST(StepTrace, LineGivesEachStepInMicrosecondsAfterTheFirst) {
  StepTrace trace;
  EXPECT_EQ(trace.line(), "trace");
  const auto t0 = StepTrace::Clock::time_point(1234567us);
  trace.mark("released", t0);
  trace.mark("grace", t0 + 50120us);
  trace.mark("pasted", t0 + 57003us);
  EXPECT_EQ(trace.line(), "trace t0=1234567 released=0 grace=50120 pasted=57003");

  for (std::size_t i = 0; i < StepTrace::MAX_STEPS; ++i) trace.mark("more", t0);
  EXPECT_THAT(trace.line(), ::testing::StartsWith("trace t0=1234567 released=0 grace=50120 pasted=57003 more=0"));
  EXPECT_THAT(trace.line(), ::testing::EndsWith(" more=0"));
  std::size_t steps = 0;
  for (char c : trace.line()) steps += c == '=';
  EXPECT_EQ(steps, StepTrace::MAX_STEPS + 1) << "t0 and no more than the steps that fit";
}

// Steps deep in the speech or history code land in the trace of the dictation that thread works
// on, and nowhere on other threads or after the dictation is over.
TEST(StepTrace, StepsGoToTheCallingThreadsTraceOnly) {
  StepTrace outer;
  StepTrace inner;
  trace_step("before");
  {
    const TraceScope scope(&outer);
    trace_step("a");
    std::thread([] { trace_step("other thread"); }).join();
    {
      const TraceScope nested(&inner);
      trace_step("b");
    }
    {
      const TraceScope none(nullptr);
      trace_step("untraced");
    }
    trace_step("c");
  }
  trace_step("after");
  EXPECT_THAT(outer.line(), ::testing::MatchesRegex("trace t0=[0-9]+ a=0 c=[0-9]+"));
  EXPECT_THAT(inner.line(), ::testing::MatchesRegex("trace t0=[0-9]+ b=0"));
}
