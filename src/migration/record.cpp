#include "migration/record.h"

namespace pelmar::migration {

namespace {
thread_local TaskRecord* current = nullptr;
}  // namespace

TaskRecord* CurrentRecord() { return current; }

RecordScope::RecordScope(TaskRecord* record) : previous_(current) { current = record; }

RecordScope::~RecordScope() { current = previous_; }

}  // namespace pelmar::migration
