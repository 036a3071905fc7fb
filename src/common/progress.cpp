/*
 * A thread-local pointer tracks the innermost scope. Each scope saves the previous one and
 * restores it on destruction, so scopes nest and must end in the reverse order of their creation.
 */
#include "common/progress.hpp"

namespace vorsk {

namespace {
thread_local ProgressScope* innermost = nullptr;
}  // namespace

ProgressScope::ProgressScope(Sink sink, void* context) : sink_(sink), context_(context), outer_(innermost) {
  innermost = this;
}

ProgressScope::~ProgressScope() { innermost = outer_; }

void note_progress(double deviance, double edf) {
  // Without a scope on this thread, the figures are dropped.
  if (innermost == nullptr) return;
  innermost->noted_.deviance = deviance;
  innermost->noted_.edf = edf;
}

ProgressEvent noted_progress() { return innermost == nullptr ? ProgressEvent{} : innermost->noted_; }

void report_progress(const ProgressEvent& event) {
  ProgressScope* scope = innermost;
  if (scope != nullptr && scope->sink_ != nullptr) scope->sink_(event, scope->context_);
}

}  // namespace vorsk
