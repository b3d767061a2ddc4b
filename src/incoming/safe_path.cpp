/*
 * Turns a path sent by a browser into folder names and a file name that stay below a chosen
 * folder, and builds numbered names for use beside taken ones. safe_path normalizes the text,
 * splits it at both kinds of separator and sends the pieces through safe_part, which replaces,
 * trims, prefixes and finally cuts. A piece that comes out empty is dropped, so ".." climbs
 * nowhere: "a/../b" becomes "a/b". Only strings are handled here; the disk is not consulted.
 */
#include "incoming/safe_path.h"

#include <QChar>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace ferryhold::incoming {
namespace {

bool unsafe_character(char32_t c) {
  if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  // Controls, and the invisible ones that turn "gpj.exe" into what reads as ".jpg".
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_NotAssigned:
      return true;
    default:
      return false;
  }
}

bool reserved_on_windows(const QString& name) {
  static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$"),
                                           QRegularExpression::CaseInsensitiveOption);
  // Only the text before the first dot counts: "con.tar.gz" and "CON .txt" match, "console.txt"
  // does not.
  return reserved.match(name.section(QLatin1Char('.'), 0, 0).trimmed()).hasMatch();
}

// Cuts a name to `limit` bytes of UTF-8 at a character's end, keeping a short extension.
QString fit(const QString& name, std::size_t limit) {
  if (static_cast<std::size_t>(name.toUtf8().size()) <= limit) return name;
  // A dot at index 0 starts no extension. One longer than 16 bytes, dot included, is cut like the
  // rest of the name. With a limit of 234, a 300-byte name ending in ".jpeg" keeps 229 bytes of
  // stem and those 5.
  const auto dot = name.lastIndexOf(QLatin1Char('.'));
  QString extension = dot > 0 ? name.mid(dot) : QString();
  if (extension.toUtf8().size() > 16) extension.clear();
  const std::size_t room = limit - static_cast<std::size_t>(extension.toUtf8().size());
  QString stem;
  // Going by code point keeps surrogate pairs and multi-byte characters whole.
  for (const char32_t c : (extension.isEmpty() ? name : name.left(dot)).toUcs4()) {
    const QString next = stem + QString::fromUcs4(&c, 1);
    if (static_cast<std::size_t>(next.toUtf8().size()) > room) break;
    stem = next;
  }
  return stem + extension;
}

QString trim_ends(QString part) {
  // Repeats because removing dots can bare a space and the reverse: "a. ." becomes "a. ", then
  // "a".
  for (;;) {
    const QString before = part;
    part = part.trimmed();
    while (part.endsWith(QLatin1Char('.'))) part.chop(1);  // Windows drops them, and "." and ".." end here
    if (part == before) return part;
  }
}

QString safe_part(const QString& raw) {
  QString part;
  for (const char32_t c : raw.toUcs4()) part += unsafe_character(c) ? QStringLiteral("_") : QString::fromUcs4(&c, 1);
  part = trim_ends(part);
  if (part.isEmpty()) return part;
  for (int i = 0; i < part.size() && part[i] == QLatin1Char('.'); ++i) part[i] = QLatin1Char('_');
  if (reserved_on_windows(part)) part.prepend(QLatin1Char('_'));
  if (part.endsWith(QString::fromLatin1(kPartialSuffix.data(), static_cast<int>(kPartialSuffix.size())),
                    Qt::CaseInsensitive))
    part.append(QLatin1Char('_'));
  // Cut last, since the underscores added above also take up bytes.
  return fit(part, kMaxNameBytes);
}

}  // namespace

std::string SafePath::joined() const {
  std::string path;
  for (const auto& folder : folders) path += folder + "/";
  return path + name;
}

std::optional<SafePath> safe_path(std::string_view untrusted) {
  // NFC gives composed and decomposed spellings of one name the same bytes.
  const QString text = QString::fromUtf8(untrusted.data(), static_cast<qsizetype>(untrusted.size()))
                           .normalized(QString::NormalizationForm_C);
  static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
  QStringList raw = text.split(separators);
  // "C:\Users\x" and "C:x" name a drive first.
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  // Only the first piece can hold a drive; a colon elsewhere becomes an underscore.
  if (!raw.isEmpty()) raw.first().remove(drive);

  std::vector<std::string> parts;
  for (const QString& piece : raw) {
    const QString part = safe_part(piece);
    if (!part.isEmpty()) parts.push_back(part.toStdString());
  }
  // Input such as "" or "../.." leaves no parts; this also keeps back() below valid.
  if (parts.empty()) parts.emplace_back("file");
  // The depth includes the file's own name, so 32 allows 31 folders.
  if (parts.size() > kMaxDepth) return std::nullopt;
  SafePath path;
  path.name = parts.back();
  parts.pop_back();
  path.folders = std::move(parts);
  if (path.joined().size() > kMaxPathBytes) return std::nullopt;
  return path;
}

// "a.tar.gz" with 2 gives "a.tar (2).gz"; a name whose only dot comes first gets the number at its
// end.
std::string numbered(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string suffix = " (" + std::to_string(n) + ")";
  return has_extension ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
}

}  // namespace ferryhold::incoming
