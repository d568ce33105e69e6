#include "console/draw.h"

#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string_view>

#include "console/message.h"

namespace pelmar::console {

namespace {

// Cells wider than this are wrapped at spaces.
constexpr int kMaxCellWidth = 30;
// Penalty for a wrapped line that still exceeds the limit (a single over-long word).
constexpr long long kOverlongPenalty = 100000;

// Terminal columns of a text: East Asian wide characters count two, combining marks none.
int DisplayWidth(std::string_view text) {
  int width = 0;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p >= 0x20 && *p < 0x7f) {  // printable ASCII, most of any cell
      ++width;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a stray byte shows as one replacement character
      width += 1;
      n = 1;
    } else {
      width += std::max(0, utf8proc_charwidth(cp));
    }
    p += n;
    left -= n;
  }
  return width;
}

std::vector<std::string> SplitOn(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, std::string_view separator) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> WrapString(const std::string& text, int limit) {
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::vector<std::string> words = SplitOn(flat, ' ');
  for (const auto& word : words) limit = std::max(limit, DisplayWidth(word));
  return WrapWords(words, limit);
}

// The physical lines of one cell and the column width they need.
std::vector<std::string> CellLines(const std::string& text, int& column_width) {
  std::vector<std::string> raw = SplitOn(text, '\n');
  int width = 0;
  for (const auto& line : raw) width = std::max(width, DisplayWidth(line));
  width = std::min(width, kMaxCellWidth);
  // All lines of a cell flow into one paragraph before wrapping.
  std::vector<std::string> lines = WrapString(Join(raw, 0, raw.size(), " "), width);
  for (const auto& line : lines) width = std::max(width, DisplayWidth(line));
  column_width = std::max(column_width, width);
  return lines;
}

bool IsDigitOrSpace(char32_t c) { return (c >= '0' && c <= '9') || c == ' '; }

std::u32string Decode(std::string_view text) {
  std::u32string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

std::string Encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    utf8proc_uint8_t buffer[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string Repeat(char c, int count) { return std::string(static_cast<std::size_t>(std::max(0, count)), c); }

std::string PadCenter(const std::string& text, int width) {
  int gap = width - DisplayWidth(text);
  if (gap <= 0) return text;
  std::string out = Repeat(' ', gap / 2);
  out += text;
  out += Repeat(' ', gap - gap / 2);
  return out;
}

std::string PadRight(const std::string& text, int width) {
  std::string out = text;
  out += Repeat(' ', width - DisplayWidth(text));
  return out;
}

std::string PadLeft(const std::string& text, int width) {
  std::string out = Repeat(' ', width - DisplayWidth(text));
  out += text;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number as the layout right-aligns it: an optional minus, digits (or digits grouped by thousands
// commas), an optional fraction; or a percentage of plain digits. Matched by hand, so a cell of any
// length costs one pass.
bool IsNumeric(const std::string& text) {
  const std::string trimmed = TrimBlanks(text);
  std::string_view s = trimmed;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t int_begin = i;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == ',')) ++i;
  const std::string_view integer = s.substr(int_begin, i - int_begin);
  if (integer.empty()) return false;
  const bool plain = integer.find(',') == std::string_view::npos;
  bool grouped = plain;
  if (!plain) {
    // 1 to 3 digits, then groups of a comma and exactly three digits.
    const std::size_t first = integer.find(',');
    grouped = first >= 1 && first <= 3 && (integer.size() - first) % 4 == 0;
    for (std::size_t g = first; grouped && g < integer.size(); g += 4) {
      grouped = integer[g] == ',' && IsDigit(integer[g + 1]) && IsDigit(integer[g + 2]) && IsDigit(integer[g + 3]);
    }
  }
  if (i < s.size() && s[i] == '.') {
    const std::size_t digits = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == digits) return false;
  }
  if (i == s.size()) return grouped;
  return plain && i + 1 == s.size() && s[i] == '%';
}

std::string Separator(const std::vector<int>& widths) {
  std::string out = "+";
  for (int width : widths) {
    out += Repeat('-', width + 2);
    out += '+';
  }
  out += '\n';
  return out;
}

}  // namespace

// Splits words into lines of at most `limit` columns with the least raggedness (sum of squared slack;
// the last line is free). Every word fits the limit, so a line may only exceed it when it holds
// several words, at a penalty. Each line start looks only at the line ends that can still win, which
// keeps the work linear in the number of words for a given limit.
std::vector<std::string> WrapWords(const std::vector<std::string>& words, int limit) {
  const std::size_t n = words.size();
  std::vector<long long> widths(n);
  // start[k]: columns before words[k] when all words stand on one line.
  std::vector<long long> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    widths[i] = DisplayWidth(words[i]);
    start[i + 1] = start[i] + widths[i] + 1;
  }
  const long long max = limit;
  const __int128 max_squared = static_cast<__int128>(max) * max;
  std::vector<long long> cost(n, LLONG_MAX);
  std::vector<std::size_t> next(n, n);
  for (std::size_t i = n; i-- > 0;) {
    if (start[n] - start[i] - 1 <= max) {
      cost[i] = 0;
      next[i] = n;
      continue;
    }
    long long width = widths[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      // `width` is the span of words[i..j-1].
      long long slack = max - width;
      long long c = slack * slack + cost[j];
      if (width > max) c += kOverlongPenalty;
      if (c < cost[i]) {
        cost[i] = c;
        next[i] = j;
      }
      if (width > max) {
        const long long over = width - max;
        // Wider lines only cost more, and what follows them costs at least nothing.
        if (over * over + kOverlongPenalty >= cost[i]) break;
        // The words of an overlong line also fit on m lines that keep the limit, m at most
        // 2 (width + 1) / (max + 2) + 1, each costing at most max squared; those lines start at an
        // earlier end that was already weighed. Once the overlong line costs at least that much it
        // cannot win, and past twice the limit its cost grows faster than that bound.
        const __int128 overlong = static_cast<__int128>(over) * over + kOverlongPenalty;
        if (over >= max && overlong * (max + 2) >= (2 * static_cast<__int128>(width + 1) + (max + 2)) * max_squared) {
          break;
        }
      }
      width += 1 + widths[j];
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; i = next[i]) lines.push_back(Join(words, i, next[i], " "));
  return lines;
}

std::string FormatHeader(std::string_view name) {
  std::u32string runes = Decode(name);
  for (std::size_t i = 0; i < runes.size(); ++i) {
    if (runes[i] == U'_') {
      runes[i] = U' ';
    } else if (runes[i] == U'.') {
      // A full stop stays only inside a number such as 0.5.
      bool after_other = i != 0 && !IsDigitOrSpace(runes[i - 1]);
      bool before_other = i + 1 != runes.size() && !IsDigitOrSpace(runes[i + 1]);
      if (after_other || before_other) runes[i] = U' ';
    }
  }
  std::string trimmed = TrimBlanks(Encode(runes));
  if (trimmed.empty() && !name.empty()) trimmed.assign(1, ' ');
  std::u32string upper = Decode(trimmed);
  for (auto& c : upper) c = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  return Encode(upper);
}

namespace {

// Renders the table a piece at a time: the column widths come from a first pass over the cells, and
// each row is wrapped again when its turn comes, so a long list is never held as wrapped lines nor
// as one text (the output is the same either way).
void RenderTableTo(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                   const std::function<void(std::string_view)>& emit) {
  std::size_t columns = header.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<int> widths(columns, 0);

  std::vector<std::vector<std::string>> header_cells(columns);
  for (std::size_t c = 0; c < header.size(); ++c) header_cells[c] = CellLines(header[c], widths[c]);
  auto cells_of = [columns](const std::vector<std::string>& row, std::vector<int>& column_widths) {
    std::vector<std::vector<std::string>> cells(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      cells[c] = CellLines(c < row.size() ? row[c] : std::string(), column_widths[c]);
    }
    return cells;
  };
  for (const auto& row : rows) cells_of(row, widths);

  auto height = [](const std::vector<std::vector<std::string>>& cells) {
    std::size_t h = 0;
    for (const auto& cell : cells) h = std::max(h, cell.size());
    return h;
  };

  const std::string separator = Separator(widths);
  std::string out = separator;
  if (!header.empty()) {
    for (std::size_t line = 0; line < height(header_cells); ++line) {
      out += "|";
      for (std::size_t c = 0; c < columns; ++c) {
        std::string text = line < header_cells[c].size() ? FormatHeader(header_cells[c][line]) : std::string();
        out += ' ';
        out += PadCenter(text, widths[c]);
        out += " |";
      }
      out += "\n";
    }
    out += separator;
  }
  emit(out);
  for (const auto& row : rows) {
    std::vector<int> same = widths;  // the widths are final; wrapping again changes none of them
    const auto cells = cells_of(row, same);
    out.clear();
    for (std::size_t line = 0; line < height(cells); ++line) {
      out += "|";
      for (std::size_t c = 0; c < columns; ++c) {
        std::string text = line < cells[c].size() ? cells[c][line] : std::string();
        out += ' ';
        out += IsNumeric(text) ? PadLeft(text, widths[c]) : PadRight(text, widths[c]);
        out += " |";
      }
      out += "\n";
    }
    emit(out);
  }
  emit(separator);
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  RenderTableTo(header, rows, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  constexpr std::size_t kFlushAt = 64 * 1024;
  std::string buffer;
  RenderTableTo(header, rows, [&buffer](std::string_view piece) {
    buffer.append(piece);
    if (buffer.size() < kFlushAt) return;
    console::WriteStdout(buffer);
    buffer.clear();
  });
  if (!buffer.empty()) console::WriteStdout(buffer);
}

}  // namespace pelmar::console
