#include "migration/record.h"

namespace pelmar::migration {

namespace {
thread_local TaskRecord* current = nullptr;
thread_local const CreatedHook* current_hook = nullptr;
}  // namespace

TaskRecord* CurrentRecord() { return current; }

RecordScope::RecordScope(TaskRecord* record, CreatedHook created)
    : previous_(current), previous_hook_(current_hook), hook_(std::move(created)) {
  current = record;
  current_hook = hook_ ? &hook_ : nullptr;
}

RecordScope::~RecordScope() {
  current = previous_;
  current_hook = previous_hook_;
}

void NoteCreated(int64_t targetID) {
  if (current == nullptr) return;
  current->created = true;
  if (targetID == 0 || targetID == current->target_id) return;
  current->target_id = targetID;
  if (current_hook != nullptr) (*current_hook)(*current);
}

}  // namespace pelmar::migration
