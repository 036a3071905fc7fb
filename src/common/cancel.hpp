#pragma once
// Cooperative cancellation. The core never looks at signals itself: the caller of a
// long computation installs a check for its own thread (the Python layer asks the
// interpreter whether a signal handler raised), and the computation polls it between
// inner fits and inside long loops. Once the check has answered yes, every later poll
// on that thread answers yes until the scope ends, so a computation that passed one
// check point still stops at the next.

#include <cstddef>

namespace vorsk {

class CancelScope {
 public:
  using Check = bool (*)(void* context);

  // Installs `check` on the calling thread for the lifetime of the scope; scopes nest.
  CancelScope(Check check, void* context);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  friend bool cancel_requested();
  Check check_;
  void* context_;
  bool cancelled_ = false;
  CancelScope* outer_;
};

// True when the innermost scope of this thread asks the computation to stop; false
// when no scope is installed.
bool cancel_requested();

// Rows of a loop that does O(p) work per row between two polls: a few milliseconds at
// most for any p the designs allow, so that a stop never waits on the number of rows.
inline constexpr std::ptrdiff_t kPollRows = 4096;

// For loops over rows: true at every kPollRows-th row once the computation is asked to
// stop. A loop that breaks on it leaves its output partial; the caller's scope reports
// the stop whatever is returned (see bindings' run_cancellable), and every later long
// loop stops at its first poll, since a scope that answered yes keeps answering yes.
inline bool stop_at_row(std::ptrdiff_t row) { return row % kPollRows == 0 && row > 0 && cancel_requested(); }

}  // namespace vorsk
