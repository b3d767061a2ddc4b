/*
 * Decides whether a published JSON document offers an installer above the running version, and
 * whether the installer's signed comment agrees with that offer. Reading the manifest parses both
 * versions, returns an empty offer when the published one is not higher, and only then looks for a
 * target under the platform keys. The signature check compares versions again, this time on the
 * signed text instead of the manifest's own fields. No state is kept between calls.
 */
#include "app/update_manifest.h"

#include <algorithm>
#include <charconv>

namespace ferryhold {
namespace {

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

// "0" passes and "01" does not. A value too large for the type fails in from_chars instead of
// wrapping.
std::optional<unsigned long long> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and callers can refuse a stray dot. The
// views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool identifier_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A missing key and a value of another type both read as empty, so callers test for emptiness
// alone.
std::string string_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<UpdateTarget> target_in(const boost::json::value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  UpdateTarget t{string_of(o, "url"), string_of(o, "signature")};
  if (t.url.empty() || t.signature.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata is cut first because it may hold a dash: in "1.2.3+a-b" that dash would
  // otherwise start a pre-release. It is checked and then dropped, so it plays no part in
  // comparisons.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // A numeric identifier may not start with a zero, but "0" and "0a" pass.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // With equal cores the side without identifiers wins: 1.2.0 is above 1.2.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" sorts below "10" and no
      // length can overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The shared identifiers are equal, so the longer list ranks higher: rc.1 is above rc.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view installer_kind) {
  std::string plain = std::string(os) + "-" + std::string(arch);
  if (installer_kind.empty()) return {plain};
  return {plain + "-" + std::string(installer_kind), plain};
}

std::variant<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view document,
                                                                           std::string_view running,
                                                                           const std::vector<std::string>& keys) {
  boost::system::error_code ec;
  auto raw = boost::json::parse(document, ec);
  if (ec || !raw.is_object()) return std::string("the update manifest is not a JSON object");
  const auto& o = raw.get_object();
  std::string version = string_of(o, "version");
  if (version.empty()) version = string_of(o, "name");
  const auto published = parse_semver(version);
  if (!published) return std::string("the update manifest has no valid version");
  const auto current = parse_semver(running);
  if (!current) return std::string("the running version is not a semantic version");
  // An equal version counts as nothing new. This comes before the target lookup, so a manifest
  // that is not newer may lack this platform without causing an error.
  if (compare_semver(*published, *current) <= 0) return std::optional<UpdateOffer>{};

  std::optional<UpdateTarget> target;
  if (const auto* platforms = o.if_contains("platforms"); platforms && platforms->is_object()) {
    for (const auto& key : keys)
      if ((target = target_in(platforms->get_object().if_contains(key)))) break;
  } else {
    // Without a platforms object the document itself is read as the target, with its url and
    // signature at the top level.
    target = target_in(&raw);
  }
  if (!target) return std::string("the update manifest has no installer for ") + (keys.empty() ? "" : keys.back());
  if (!target->url.starts_with("https://"))
    return std::string("the update manifest names an installer that is not on https");
  // Braced initialisers run left to right: notes and date are read through `o` before `raw`, which
  // it refers into, is moved away.
  return std::optional<UpdateOffer>{UpdateOffer{version, string_of(o, "notes"), string_of(o, "pub_date"),
                                                std::move(*target), std::move(raw)}};
}

std::optional<std::string> check_signed_release(std::string_view trusted_comment, std::string_view offered_version,
                                                std::string_view file_name, std::string_view running) {
  std::optional<std::string_view> version, file;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    // For the last field find_first_of gives npos, which min turns into the end of the text.
    const auto end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const auto field = trusted_comment.substr(at, end - at);
    if (field.starts_with("version:")) version = field.substr(8);
    if (field.starts_with("file:")) file = field.substr(5);
    at = end + 1;
  }
  if (!version || !file) return "the installer's signature does not name its version and file";
  // Compared as text, so a leading "v" or build metadata must match as well.
  if (*version != offered_version) return "the installer's signature is for version " + std::string(*version);
  if (*file != file_name) return "the installer's signature is for another file";
  const auto signed_version = parse_semver(*version);
  const auto current = parse_semver(running);
  if (!signed_version || !current || compare_semver(*signed_version, *current) <= 0)
    return "the installer's version is not above the running one";
  return std::nullopt;
}

boost::json::object update_record(const UpdateOffer& offer, std::string_view running) {
  return {{"available", true},       {"version", offer.version}, {"currentVersion", running},
          {"date", offer.pub_date},  {"body", offer.notes},      {"rawJson", offer.raw}};
}

}  // namespace ferryhold
