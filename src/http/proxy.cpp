/*
 * Decides whether a request goes through a proxy or straight to its host. ProxyFor picks the proxy
 * by scheme, then lets a loopback host or a NO_PROXY match cancel it; NoProxyMatches splits and
 * normalises the list and tries its entries with EntryMatches until one fits. Addresses are
 * compared as 16 bytes, IPv4 in its mapped IPv6 form, so one prefix comparison serves both
 * families. No state is kept between calls.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"

namespace pelmar::http {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first of the setting and the two variables that is set and not empty.
std::string FirstSet(const std::optional<std::string>& setting, const char* upper, const char* lower) {
  // An empty setting falls through to the environment, so it cannot switch a proxy off; a no_proxy
  // setting of "*" does that.
  if (setting && !setting->empty()) return *setting;
  for (const char* name : {upper, lower}) {
    if (auto value = base::GetEnv(name); value && !value->empty()) return *value;
  }
  return "";
}

// "host[:port]" or "[v6][:port]" into host (no brackets) and port.
std::pair<std::string, std::string> SplitHostPort(std::string_view text) {
  // "[::1]:8080" gives "::1" and "8080"; without the closing bracket the whole text is taken as
  // the host.
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), ""};
    std::string_view rest = text.substr(close + 1);
    return {std::string(text.substr(1, close - 1)), rest.starts_with(":") ? std::string(rest.substr(1)) : ""};
  }
  // More than one colon without brackets: an IPv6 address without a port.
  if (std::count(text.begin(), text.end(), ':') == 1) {
    auto colon = text.find(':');
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  }
  return {std::string(text), ""};
}

// An address as 16 bytes (IPv4 mapped into IPv6 space), or nullopt for a name.
std::optional<std::array<unsigned char, 16>> Address(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::copy_n(reinterpret_cast<const unsigned char*>(&v4.s_addr), 4, out.begin() + 12);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::copy_n(v6.s6_addr, 16, out.begin());
    return out;
  }
  return std::nullopt;
}

bool IsV4(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}

bool SamePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain: for a 12-bit prefix the second byte
    // has 4 left and the mask is 0xf0.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto address = Address(host);
  if (!address) return false;
  if (IsV4(*address)) return (*address)[12] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *address == kOne;
}

// One NO_PROXY entry (trimmed, lower case, not empty) against a lower-case host.
bool EntryMatches(std::string entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  // A CIDR block or an address, with or without a port.
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto bits = base::ParseDigits(std::string_view(entry).substr(slash + 1));
    auto block = Address(entry.substr(0, slash));
    auto address = Address(host);
    if (!bits || !block || !address) return false;
    int width = IsV4(*block) ? 32 : 128;
    if (*bits > static_cast<std::uint64_t>(width)) return false;
    // Without this, an IPv6 block such as ::/0 would take in IPv4 hosts through their mapped form.
    if (IsV4(*block) != IsV4(*address)) return false;
    return SamePrefix(*block, *address, static_cast<int>(*bits) + (128 - width));
  }
  std::string entry_port;
  // A bare address has no port to split off. "[::1]:443" is not an address as written, so it is
  // split here and its host part compared as an address below.
  if (!Address(entry)) {
    auto [name, p] = SplitHostPort(entry);
    entry = name;
    entry_port = p;
  }
  if (!entry_port.empty() && entry_port != port) return false;
  if (auto address = Address(entry)) {
    auto host_address = Address(host);
    return host_address && *host_address == *address;
  }
  // A name never matches an address as a suffix ("0.0.1" does not name 10.0.0.1).
  if (Address(host)) return false;
  // The two erasures reduce "*.example.com" to "example.com". The dot is put back for the suffix
  // test, so "api.example.com" matches and "badexample.com" does not.
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) entry.erase(0, 1);
  if (entry.empty()) return false;
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

}  // namespace

bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  const std::string lower_host = Lower(host);
  for (const std::string& raw : base::Split(list, ',')) {
    std::string entry = Lower(base::TrimSpace(raw));
    if (!entry.empty() && EntryMatches(entry, lower_host, port)) return true;
  }
  return false;
}

std::string ProxyFor(std::string_view url, const ProxySettings& settings) {
  auto split = base::SplitURL(url);
  if (!split) return "";
  const std::string scheme = Lower(split->scheme);
  std::string proxy = scheme == "https" ? FirstSet(settings.https, "HTTPS_PROXY", "https_proxy")
                      : scheme == "http" ? FirstSet(settings.http, "HTTP_PROXY", "http_proxy")
                                         : "";
  if (proxy.empty()) return "";
  auto [host, port] = SplitHostPort(split->hostport);
  host = Lower(host);
  // Filled in before the list is checked, so that an entry "example.com:443" also matches an https
  // URL that names no port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (IsLoopback(host)) return "";
  if (NoProxyMatches(FirstSet(settings.no_proxy, "NO_PROXY", "no_proxy"), host, port)) return "";
  return proxy;
}

}  // namespace pelmar::http
