#pragma once

// The published update document: which version is out, and where each target's
// installer and its signature are. Pure logic, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json.hpp>

namespace ferryhold {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence as semantic versioning defines it: a pre-release sorts below its release.
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdateTarget {
  std::string url;
  std::string signature;  // Base64 text of the minisign signature file
};

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  UpdateTarget target;
  boost::json::value raw;
};

// The keys looked up for a build, in order: "<os>-<arch>-<kind>" when the
// installer kind is known, then "<os>-<arch>".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view installer_kind);

// The offer for this build when the document announces a version above `running`;
// nothing when it does not; an error text when the document is unusable.
std::variant<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view document,
                                                                           std::string_view running,
                                                                           const std::vector<std::string>& keys);

// What the page receives from a check.
// An installer's signature binds it to its release: the trusted comment (signed
// with it) carries "version:<v>" and "file:<name>" among minisign's key:value
// fields. Nothing when both match the offer and the version is above the
// running one; otherwise why the installer is refused. Without this, an older
// signed installer could be offered as a newer version.
std::optional<std::string> check_signed_release(std::string_view trusted_comment, std::string_view offered_version,
                                                std::string_view file_name, std::string_view running);

boost::json::object update_record(const UpdateOffer& offer, std::string_view running);

}  // namespace ferryhold
