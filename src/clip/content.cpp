/*
 * Maps each Kind to its lowercase name and back; None's name is "", and ParseKind accepts only the
 * three exact lowercase spellings, so "Text" gives nullopt.
 */
#include "clip/content.h"

namespace corvane::clip {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Image: return "image";
    case Kind::Files: return "files";
    case Kind::None: break;
  }
  return "";
}

std::optional<Kind> ParseKind(std::string_view name) {
  if (name == "text") return Kind::Text;
  if (name == "image") return Kind::Image;
  if (name == "files") return Kind::Files;
  return std::nullopt;
}

}  // namespace corvane::clip
