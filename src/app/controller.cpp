/*
 * Builds and stops the controller, sends events to the pages, turns stored entries back into
 * clipboard content, deletes entries under the identifier other devices know, and derives the
 * device name and normalised e-mail addresses. The constructor finishes with initCapture, and Stop
 * tears down capture before sync, so the order of these steps matters.
 */
#include "app/controller.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <climits>

#include "base/strings.h"

namespace corvane::app {

Controller::Controller(Emitter* app, store::Store& store, config::Manager& cfg, std::string version,
                       base::LoggerPtr log, ControllerOptions opts)
    : app_(app),
      store_(store),
      cfg_(cfg),
      version_(std::move(version)),
      log_(log ? std::move(log) : std::make_shared<base::Logger>()),
      opts_(std::move(opts)) {
  // Runs last because it reads opts_, cfg_ and log_, and the watcher's handler captures this.
  initCapture();
}

Controller::~Controller() { Stop(); }

std::unique_ptr<Controller> NewController(Emitter* app, store::Store& store, config::Manager& cfg,
                                          std::string version, base::LoggerPtr log, ControllerOptions opts) {
  return std::make_unique<Controller>(app, store, cfg, std::move(version), std::move(log), std::move(opts));
}

void Controller::Stop() {
  // Capture goes first because it joins the start-up sync task, which could otherwise install an
  // engine after stopSync emptied the slot.
  stopCapture();
  stopSync();
}

void Controller::emit(std::string_view event, const base::Json& data) const {
  if (app_ != nullptr) app_->Emit(event, data);
}

Result<clip::Content> Controller::contentFor(const store::Item& item) {
  clip::Content c;
  if (item.Kind == store::kKindImage) {
    CORVANE_TRY(c.PNG, store_.Image(item.ID));
    c.Kind = clip::Kind::Image;
    return c;
  }
  CORVANE_TRY(c.Text, store_.Text(item.ID));
  if (item.Kind == store::kKindFiles) {
    c.Kind = clip::Kind::Files;
    // Each line becomes one path, so "a\nb" gives the two files "a" and "b".
    for (std::string_view p : base::Split(c.Text, '\n')) c.Files.emplace_back(p);
  } else {
    c.Kind = clip::Kind::Text;
  }
  return c;
}

Status Controller::deleteItem(int64_t id) {
  CORVANE_TRY(store::Item item, store_.Get(id));
  std::string uid = item.UID;
  if (uid.empty()) {
    // An entry without an identifier may still exist on other devices under
    // the identifier its content gives (another device pushed the same copy).
    if (auto eng = engine()) {
      if (auto c = contentFor(item)) {
        // The kind as stored, which is what the engine hashes when pushing.
        uid = eng->IDFor(item.Kind, c->Text, c->PNG).Hex();
      }
    }
  }
  // uid stays empty when no engine runs or the content cannot be read; the delete goes ahead
  // anyway.
  CORVANE_CHECK(store_.Delete(id, uid));
  syncNotify();
  return {};
}

std::string deviceNameFrom(const std::optional<std::string>& host) {
  if (!host || host->empty()) return "Corvane";
  std::string h = *host;
  constexpr std::string_view kLocal = ".local";
  // Only one suffix is removed: "studio.local" gives "studio", and "a.local.local" gives
  // "a.local".
  if (h.size() >= kLocal.size() && h.compare(h.size() - kLocal.size(), kLocal.size(), kLocal) == 0) {
    h.resize(h.size() - kLocal.size());
  }
  return h;
}

std::string deviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zeroed last byte still ends the string if the
  // name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return deviceNameFrom(std::nullopt);
  return deviceNameFrom(std::string(buf));
}

std::string normalizeEmail(std::string_view email) {
  std::string_view t = base::TrimSpace(email);
  // Unicode lower case through the C.UTF-8 locale's tables; ASCII when the
  // locale is missing.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return base::AsciiLower(t);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    base::DecodedRune r = base::DecodeRune(t, i);
    if (!r.valid) {
      out.append(t.substr(i, r.len));
    } else {
      // Lower case only, with no upper-case step first; invalid bytes are copied as they are.
      base::AppendRune(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r.rune), utf8)));
    }
    i += r.len;
  }
  return out;
}

}  // namespace corvane::app
