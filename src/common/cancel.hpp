#pragma once
// Cooperative cancellation. The core never looks at signals itself: the caller of a
// long computation installs a check for its own thread (the Python layer asks the
// interpreter whether a signal handler raised), and the computation polls it between
// inner fits and inside long loops. Once the check has answered yes, every later poll
// on that thread answers yes until the scope ends, so a computation that passed one
// check point still stops at the next.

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

}  // namespace vorsk
