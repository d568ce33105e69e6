#include "taskfile/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/text.h"
#include "console/message.h"

namespace pelmar::csv {

namespace {

// The system's error text in the lower-case form users see from other tools ("no such file or directory").
std::string SystemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + SystemText(err);
}

// A parse failure located by the line the record started on, and the line and column of the fault.
// The fault's line travels beside the text, for callers that point the user at it.
Error ParseFailure(int start_line, int line, int column, std::string_view what) {
  Error err(start_line != line ? base::Sprintf("record on line %d; parse error on line %d, column %d: %s", start_line,
                                               line, column, std::string(what))
                               : base::Sprintf("parse error on line %d, column %d: %s", line, column, std::string(what)));
  err.line = line;
  return err;
}

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted-field";

// Reads physical lines, turning a CRLF ending into LF (and dropping a lone CR right before the end).
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}

  // The next line including its LF (if any); false at the end of the data.
  bool Next(std::string& line) {
    if (pos_ >= data_.size()) return false;
    size_t nl = data_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      line.assign(data_.substr(pos_));
      pos_ = data_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line.assign(data_.substr(pos_, nl + 1 - pos_));
      pos_ = nl + 1;
      if (line.size() >= 2 && line[line.size() - 2] == '\r') {
        line.erase(line.size() - 2, 1);
      }
    }
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  int number_ = 0;
};

// Reads one record starting at the next non-empty line. Returns false at the end of the data.
Result<bool> ReadRecord(LineReader& reader, Row& record, int& start_line) {
  std::string line;
  // Empty lines are skipped.
  for (;;) {
    if (!reader.Next(line)) return false;
    if (line == "\n" || line.empty()) continue;
    break;
  }
  start_line = reader.number();
  record.clear();
  size_t pos = 0;  // byte offset into line
  for (;;) {
    std::string cell;
    if (pos >= line.size() || line[pos] != '"') {
      // Unquoted cell: runs to the next comma or the line end.
      size_t end = line.find_first_of(",\n", pos);
      if (end == std::string::npos) end = line.size();
      std::string_view text(line.data() + pos, end - pos);
      size_t quote = text.find('"');
      if (quote != std::string_view::npos) {
        return std::unexpected(ParseFailure(start_line, reader.number(), static_cast<int>(pos + quote + 1), kBareQuote));
      }
      record.emplace_back(text);
      if (end < line.size() && line[end] == ',') {
        pos = end + 1;
        continue;
      }
      return true;
    }
    // Quoted cell: may span lines.
    ++pos;
    for (;;) {
      size_t quote = line.find('"', pos);
      if (quote != std::string::npos) {
        cell.append(line, pos, quote - pos);
        pos = quote + 1;
        char next = pos < line.size() ? line[pos] : '\0';
        if (next == '"') {
          cell += '"';
          ++pos;
          continue;
        }
        if (next == ',') {
          record.push_back(std::move(cell));
          ++pos;
          break;
        }
        if (pos >= line.size() || next == '\n') {
          record.push_back(std::move(cell));
          return true;
        }
        return std::unexpected(ParseFailure(start_line, reader.number(), static_cast<int>(pos), kBadQuote));
      }
      // No closing quote on this line: the line break belongs to the cell.
      cell.append(line, pos, std::string::npos);
      int last_line = reader.number();
      // Where the closing quote was missed: just past the last character of the line.
      size_t content = line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0);
      int last_column = static_cast<int>(content) + 1;
      if (!reader.Next(line)) {
        return std::unexpected(ParseFailure(start_line, last_line, last_column, kBadQuote));
      }
      pos = 0;
    }
  }
}

// Whether the first character of a cell is white space (ASCII and the Unicode space characters).
bool StartsWithSpace(const std::string& cell) {
  if (cell.empty()) return false;
  unsigned char c = static_cast<unsigned char>(cell[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  if (c < 0x80) return false;
  // Decode one UTF-8 sequence; anything malformed is not a space.
  char32_t cp = 0;
  size_t len = 0;
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else {
    return false;
  }
  if (cell.size() < len) return false;
  for (size_t i = 1; i < len; ++i) {
    unsigned char d = static_cast<unsigned char>(cell[i]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool NeedsQuotes(const std::string& cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  // A cell that starts with a byte-order mark keeps it only inside quotes: a bare one at the
  // start of a file is taken for the file's own mark and dropped on reading.
  if (cell.starts_with("\xEF\xBB\xBF")) return true;
  if (cell.find_first_of(",\"\r\n") != std::string::npos) return true;
  return StartsWithSpace(cell);
}

void AppendRecord(std::string& out, const Row& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& cell = row[i];
    if (!NeedsQuotes(cell)) {
      out += cell;
      continue;
    }
    out += '"';
    for (char c : cell) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

// Writes all of data to fd; returns errno on failure, 0 on success.
constexpr size_t kBufferSize = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<Rows> Parse(std::string_view data) {
  // Spreadsheets save CSV with a UTF-8 byte-order mark; left in, it would glue itself to the first
  // row's first cell, which then matches no source path or user name.
  if (data.starts_with(kByteOrderMark)) data.remove_prefix(kByteOrderMark.size());
  Rows rows;
  LineReader reader(data);
  size_t width = 0;
  for (;;) {
    Row record;
    int start_line = 0;
    auto more = ReadRecord(reader, record, start_line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (rows.empty()) {
      width = record.size();
    } else if (record.size() != width) {
      Error err(base::Sprintf("record on line %d: wrong number of fields", start_line));
      err.line = start_line;
      return std::unexpected(err);
    }
    rows.push_back(std::move(record));
  }
  return rows;
}

std::string Format(const Rows& rows) {
  std::string out;
  for (const Row& row : rows) AppendRecord(out, row);
  return out;
}

Err Client::Input(const Rows& rows) {
  int fd = ::open(FilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error(base::Sprintf("open file failed %s", PathError("open", FilePath, errno)));

  Err result;
  std::string buffer;
  for (const Row& row : rows) {
    AppendRecord(buffer, row);
    if (buffer.size() < kBufferSize) continue;
    if (int err = base::WriteAll(fd, buffer)) {
      result = Error(base::Sprintf("write %s to [%s] error %s", base::GoList(row), FilePath,
                                   PathError("write", FilePath, err)));
      break;
    }
    buffer.clear();
  }
  // The last rows sit in the buffer; losing them silently would report a short file as written.
  if (!result && !buffer.empty()) {
    if (int err = base::WriteAll(fd, buffer)) {
      result = Error(base::Sprintf("write %s to [%s] error %s", base::GoList(rows.back()), FilePath,
                                   PathError("write", FilePath, err)));
    }
  }
  if (::close(fd) != 0) console::PlainPrint(base::Sprintf("Close %s failed", FilePath));
  return result;
}

Result<Rows> Client::OutPut() {
  int fd = ::open(FilePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", FilePath, errno), Cause::kCannotOpen);
  std::string data;
  char chunk[kBufferSize];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", FilePath, err), Cause::kCannotRead);
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(data);
}

Client NewCSVClient(const std::string& file_name) { return Client(file_name); }

}  // namespace pelmar::csv
