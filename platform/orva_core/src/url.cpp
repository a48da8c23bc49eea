#include "orva_core/url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "orva_core/text.hpp"

namespace orva_core {

namespace {

bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool valid_bracket_host(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) return inside.find('.') != std::string_view::npos;
  std::string addr(inside.substr(0, inside.find('%')));  // a zone id follows "%"
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

}  // namespace

std::string UrlParts::path_without_params() const {
  const auto slash = path.rfind('/');
  const auto semi = path.find(';', slash == std::string::npos ? 0 : slash);
  return semi == std::string::npos ? path : path.substr(0, semi);
}

std::string UrlParts::final_path_segment() const {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<UrlParts> split_url(std::string_view text) {
  UrlParts parts;
  std::string_view rest = text;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(text[0])) {
    const auto candidate = text.substr(0, colon);
    if (std::all_of(candidate.begin(), candidate.end(),
                    [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
      parts.scheme = ascii_lower(candidate);
      rest = text.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    parts.authority = std::string(authority);
    const bool open = authority.find('[') != std::string_view::npos;
    const bool close = authority.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    std::string_view host = authority;
    const auto at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') {
      const auto end_bracket = host.find(']');
      if (end_bracket == std::string_view::npos) return std::nullopt;
      const auto inside = host.substr(1, end_bracket - 1);
      if (!valid_bracket_host(inside)) return std::nullopt;
      host = inside;
    } else if (open) {
      return std::nullopt;  // brackets anywhere but around the host
    } else {
      host = host.substr(0, host.find(':'));
    }
    parts.host = ascii_lower(host);
  }
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::size_t find_scheme_separator(std::string_view text) noexcept {
  return text.find("://");
}

std::optional<std::string_view> after_scheme_separator(std::string_view text) noexcept {
  const auto sep = find_scheme_separator(text);
  if (sep == std::string_view::npos) return std::nullopt;
  return text.substr(sep + 3);
}

std::optional<UrlOrigin> url_origin(std::string_view text, std::string_view ends) noexcept {
  const auto sep = find_scheme_separator(text);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of(ends));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return UrlOrigin{text.substr(0, sep), authority};
}

}  // namespace orva_core
