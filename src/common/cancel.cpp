/*
 * Scopes form a per-thread stack linked through outer_. Only the innermost scope's check is asked,
 * and its yes is latched so the check is not called again.
 */
#include "common/cancel.hpp"

namespace vorsk {

namespace {
thread_local CancelScope* innermost = nullptr;
}  // namespace

CancelScope::CancelScope(Check check, void* context)
    : check_(check), context_(context), outer_(innermost) {
  innermost = this;
}

CancelScope::~CancelScope() { innermost = outer_; }

bool cancel_requested() {
  CancelScope* scope = innermost;
  if (scope == nullptr) return false;
  if (!scope->cancelled_ && scope->check_(scope->context_)) scope->cancelled_ = true;
  return scope->cancelled_;
}

}  // namespace vorsk
