/*
 * Takes URLs apart, checks them, and encodes or decodes their pieces. ParseURL cuts off the
 * fragment and passes the rest to ParseNoFragment, which peels off scheme, query and authority in
 * that order and leaves the path. Unescape does the strict decoding on the way, and its errors
 * travel up as a Result until ParseURL puts the quoted text in front. The remaining functions
 * stand apart from that parser: they escape path and query text, decode leniently, and read Link
 * headers and query strings. Nothing is shared between calls.
 */
#include "gitlab/url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace pelmar::gitlab {

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(unsigned char c) { return std::isxdigit(c) != 0; }
// Callers check IsHex first; another character would give a meaningless number. 'F' gives 5 + 10 =
// 15.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using base::Quote;

// Characters a host may carry unescaped besides letters, digits and non-ASCII bytes.
bool HostCharAllowed(unsigned char c) {
  if (IsAlnum(c) || c >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Host is the one mode that adds rules in Unescape; the other three are treated alike there.
enum class Mode { Path, Host, Fragment, UserPassword };

// Checks and decodes percent escapes; a host also refuses characters that cannot appear in one.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text. The error quotes at most three bytes, so a text
      // ending in "%4" reports just "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail("invalid URL escape " + Quote(bad));
      }
      // A first digit below 8 means an ASCII byte, which a host may not hide behind an escape;
      // "%25" is the exception. So "%41" is refused and "%E4" is decoded.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      // The loop's own increment takes the third step past the escape.
      i += 2;
      continue;
    }
    if (mode == Mode::Host && !HostCharAllowed(c)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out += static_cast<char>(c);
  }
  return out;
}

// A lone ":" passes too, because all_of is true for an empty range.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> ParseHost(std::string_view host) {
  // In a bracketed address the port is looked for after the last "]", so the colons inside are not
  // taken for its separator: "[::1]:8080" checks ":8080". The returned host still includes the
  // port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::Host);
}

// "%" is let through here without looking at what follows; the caller runs Unescape afterwards to
// check the escapes.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

Result<ParsedURL> ParseNoFragment(std::string_view raw) {
  ParsedURL url;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = std::string(raw.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no leading "/", the rest goes into raw_path undecoded, and host and path
  // stay empty. Callers should look at opaque before using path.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = true;
      url.raw_path = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  bool has_authority = rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"));
  if (has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" separates the host, so earlier ones belong to the userinfo: "a@b@h" splits into
    // "a@b" and "h".
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    url.host = *host;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      // Decoded just to reject malformed escapes; the result is dropped and the raw text stored.
      auto decoded = Unescape(userinfo, Mode::UserPassword);
      if (!decoded) return std::unexpected(decoded.error());
      url.userinfo = std::string(userinfo);
    }
  }
  // Both forms are kept because decoding loses information: "/a%2Fb" has the path "/a/b", and
  // raw_path alone shows that the second slash was escaped.
  auto path = Unescape(rest, Mode::Path);
  if (!path) return std::unexpected(path.error());
  url.path = *path;
  url.raw_path = std::string(rest);
  return url;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  std::string_view without_fragment = text;
  std::string_view fragment;
  // The first "#" ends everything before it, so a "?" behind it belongs to the fragment.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    without_fragment = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  auto url = ParseNoFragment(without_fragment);
  if (!url) return Fail("parse " + Quote(without_fragment) + ": " + url.error().text());
  // The fragment is checked but not returned, as ParsedURL has no field for it.
  if (!fragment.empty()) {
    auto decoded = Unescape(fragment, Mode::Fragment);
    if (!decoded) return Fail("parse " + Quote(text) + ": " + decoded.error().text());
  }
  return url;
}

std::string EscapePathID(std::string_view text) {
  std::string out;
  // Reading bytes as unsigned keeps the later int cast within 0 to 255, so non-ASCII bytes also
  // become two hex digits each.
  for (unsigned char c : text) {
    bool keep = IsAlnum(c) || c == '-' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // "." included: older servers mistook a literal dot for a format suffix.
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// A literal "+" is escaped because a bare one stands for a space: "a b+c" becomes "a+b%2Bc", which
// the decoding in ParseQuery turns back.
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Unlike Unescape this cannot fail: "100%" and "%2G" come back unchanged. It makes a single pass,
// so "%252F" becomes "%2F" and not "/". A "+" is left alone.
std::string PathUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += static_cast<char>(Unhex(text[i + 1]) * 16 + Unhex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Walks the entries from one "<" to the next and returns the text between the brackets untouched,
// so a relative target stays relative.
std::optional<std::string> NextLink(std::string_view header) {
  size_t pos = 0;
  while (true) {
    size_t open = header.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    // The parameters of this entry run up to the next entry's "<" (a URL holds no raw "<").
    size_t next_open = header.find('<', close);
    std::string_view params = header.substr(close + 1, next_open == std::string_view::npos ? std::string_view::npos
                                                                                          : next_open - close - 1);
    for (std::string_view param : base::Split(params, ';')) {
      std::string p = base::TrimSpace(param);
      // Lower-casing lets REL="Next" match; it works on a copy, so the case of the returned URL is
      // preserved.
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!p.starts_with("rel=")) continue;
      std::string value = p.substr(4);
      // The comma that separates entries ends up on the last parameter, as in rel="prev", and has
      // to go before the closing quote can be recognised.
      if (value.ends_with(",")) value.pop_back();
      value = base::TrimSpace(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // rel may list several relation types separated by spaces.
      for (const std::string& rel : base::Split(value, ' ')) {
        if (rel == "next") return std::string(header.substr(open + 1, close - open - 1));
      }
    }
    if (next_open == std::string_view::npos) return std::nullopt;
    // next_open lies beyond this entry's ">", so each round moves forward and the loop ends.
    pos = next_open;
  }
}

std::map<std::string, std::string> ParseQuery(std::string_view raw_query) {
  std::map<std::string, std::string> out;
  // "+" is replaced before the escapes are decoded, so an escaped plus survives: "a%2Bb+c" becomes
  // "a+b c".
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return PathUnescape(spaced);
  };
  for (std::string_view pair : base::Split(raw_query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = decode(pair.substr(0, eq));
    // The first "=" splits the pair, so "a=b=c" stores "b=c" under "a". A key without "=" gets an
    // empty value.
    out[key] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

}  // namespace pelmar::gitlab
