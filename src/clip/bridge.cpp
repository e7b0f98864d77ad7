/*
 * Converts between the platform clipboard's raw reads and Content, and writes Content back through
 * the text, file-list and PNG writers. Read is ReadRaw followed by ToContent. Write picks a writer
 * by the content's kind and turns any refusal into a failed status.
 */
#include "clip/bridge.h"

#include "base/strings.h"

namespace corvane::clip {

std::optional<Content> ToContent(RawClip raw) {
  Content c;
  c.Secret = raw.secret;
  switch (raw.code) {
    case ReadCode::Text:
      // Empty text or empty image data counts as nothing on the clipboard, as does an unknown read
      // code.
      if (raw.text.empty()) return std::nullopt;
      c.Kind = Kind::Text;
      c.Text = std::move(raw.text);
      return c;
    case ReadCode::Image:
      if (raw.data.empty()) return std::nullopt;
      c.Kind = Kind::Image;
      c.PNG = std::move(raw.data);
      return c;
    case ReadCode::Files:
      if (raw.text.empty()) return std::nullopt;
      c.Kind = Kind::Files;
      // The file list is newline-separated, and the raw text is kept alongside the split paths.
      for (auto part : base::Split(raw.text, '\n')) c.Files.emplace_back(part);
      c.Text = std::move(raw.text);
      return c;
    case ReadCode::Nothing:
      break;
  }
  return std::nullopt;
}

std::optional<Content> Bridge::Read() { return ToContent(ReadRaw()); }

base::Status Bridge::Write(const Content& c) {
  switch (c.Kind) {
    case Kind::Text:
      if (!base::ValidUtf8(c.Text) || !WriteText(c.Text)) return base::Fail("clipboard: failed to write text");
      return base::Ok();
    case Kind::Files: {
      std::string list;
      // The stored text is preferred. The paths are joined with newlines only when there is no
      // stored text.
      if (!c.Text.empty()) {
        list = c.Text;
      } else {
        for (size_t i = 0; i < c.Files.size(); ++i) {
          if (i > 0) list += '\n';
          list += c.Files[i];
        }
      }
      std::vector<std::string> paths;
      // Text that is not valid UTF-8, or that has only empty lines, yields no paths and so a
      // failed write. Empty lines are dropped.
      if (base::ValidUtf8(list)) {
        for (auto part : base::Split(list, '\n')) {
          if (!part.empty()) paths.emplace_back(part);
        }
      }
      if (paths.empty() || !WriteFiles(paths)) return base::Fail("clipboard: failed to write files");
      return base::Ok();
    }
    case Kind::Image:
      if (c.PNG.empty()) return base::Fail("clipboard: empty image");
      if (!WritePNG(c.PNG)) return base::Fail("clipboard: failed to write image");
      return base::Ok();
    case Kind::None:
      break;
  }
  return base::Fail("clipboard: unknown content kind");
}

}  // namespace corvane::clip
