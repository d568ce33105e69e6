#pragma once
// The task-file CSV dialect and the small file client that writes and reads task files.
// One reader (Parse) and one writer (Format) serve every user of the two files.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::csv {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Parses a whole file's bytes: "," separator, LF or CRLF line ends, strict quoting, no trimming,
// empty lines skipped, the first record fixing the width. A UTF-8 byte-order mark at the start is
// ignored. Errors name the line (and column), and carry the line in Error::line.
Result<Rows> Parse(std::string_view data);

// Writes rows in the dialect: LF line ends, quoting only where needed.
std::string Format(const Rows& rows);

// Writes and reads one task file.
class Operator {
 public:
  virtual ~Operator() = default;
  // Replaces the file's content with the rows ("open file failed %s", "write %s to [%s] error %s").
  virtual Err Input(const Rows& rows) = 0;
  // Every row of the file; an error when it cannot be opened, read or parsed (a parse error carries
  // its line). Whether that ends the command is the caller's decision.
  virtual Result<Rows> OutPut() = 0;
};

class Client : public Operator {
 public:
  std::string FilePath;

  explicit Client(std::string file_path) : FilePath(std::move(file_path)) {}
  Err Input(const Rows& rows) override;
  Result<Rows> OutPut() override;
};

Client NewCSVClient(const std::string& file_name);

}  // namespace pelmar::csv
