#pragma once
// Progress of a long fit, for the caller to show. As with cancellation, the caller installs
// a sink for its own thread; the computation notes the figures of each evaluation on the
// thread that runs it and reports each accepted step (an outer step of the exact search,
// a pass of the fast method). Without a sink on the thread, both do nothing, so work on
// helper threads and the contract's entry points never report.

#include <cstdint>
#include <limits>
#include <string_view>

namespace vorsk {

struct ProgressEvent {
  std::string_view stage;  // "outer step", "pass" or "set-up pass"
  std::uint64_t step = 0;
  double deviance = std::numeric_limits<double>::quiet_NaN();
  double edf = std::numeric_limits<double>::quiet_NaN();
};

class ProgressScope {
 public:
  using Sink = void (*)(const ProgressEvent& event, void* context);

  // Installs `sink` (none when null) on the calling thread for the lifetime of the scope.
  ProgressScope(Sink sink, void* context);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  friend void note_progress(double, double);
  friend ProgressEvent noted_progress();
  friend void report_progress(const ProgressEvent&);
  Sink sink_;
  void* context_;
  ProgressEvent noted_;
  ProgressScope* outer_;
};

// The deviance and edf of the latest evaluation on this thread.
void note_progress(double deviance, double edf);
// What was noted last (NaN figures when nothing was).
ProgressEvent noted_progress();
// Hands the event to this thread's sink, if any.
void report_progress(const ProgressEvent& event);

}  // namespace vorsk
