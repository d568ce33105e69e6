/*
 * Defines the csv interface without doing any CSV work: parsing, reading and writing return an
 * error, and Format gives an empty string.
 */
#include "taskfile/csv.h"

// Replaced by the task-file dialect.
namespace pelmar::csv {

Result<Rows> Parse(std::string_view) { return Fail("not built yet"); }
std::string Format(const Rows&) { return {}; }
Err Client::Input(const Rows&) { return Error("not built yet"); }
Result<Rows> Client::OutPut() { return Fail("not built yet"); }
Client NewCSVClient(const std::string& file_name) { return Client(file_name); }

}  // namespace pelmar::csv
