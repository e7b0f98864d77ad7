// Pure conversions between X11 clipboard formats and the program's content:
// file lists (text/uri-list, x-special/gnome-copied-files), Latin-1 text and
// PNG recognition. No X or GTK state; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::linux_ {

// The local paths of a URI list, in order. Only file: URIs on this machine
// (no host or "localhost") count; others are skipped. Percent escapes are
// decoded; a URI whose path would decode to a NUL, a line feed (the separator
// of the joined list) or a relative path is skipped. Lines may end in CR LF;
// "#" lines are comments. gnome=true: the first line may be the "copy"/"cut"
// action of x-special/gnome-copied-files.
std::vector<std::string> ParseFileList(std::string_view data, bool gnome);

// "file://" URI of an absolute path, escaping everything but unreserved
// characters and "/".
std::string FileUri(std::string_view absolutePath);
// text/uri-list body (CR LF after every URI) and x-special/gnome-copied-files
// body ("copy", then one URI per line) for absolute paths.
std::string UriListOf(const std::vector<std::string>& paths);
std::string GnomeCopiedFilesOf(const std::vector<std::string>& paths);

// ISO-8859-1 (the X STRING type) to UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);

// Starts with the PNG signature.
bool LooksLikePng(std::span<const uint8_t> data);

}  // namespace corvane::platform::linux_
