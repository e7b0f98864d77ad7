#include "platform/linux/clipboard_read.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/linux/gtk_main.h"

namespace corvane::platform::linux_ {
namespace {

// Shared by the waiting caller and the GTK callback, which may come after the
// caller gave up.
struct Fetch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string data;
  std::vector<std::string> targets;
  GtkWidget* widget = nullptr;  // main thread only
};

void onSelectionReceived(GtkWidget*, GtkSelectionData* sd, guint, gpointer p) {
  auto& f = *static_cast<std::shared_ptr<Fetch>*>(p);
  std::string data;
  std::vector<std::string> targets;
  gint len = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(sd, &len);
  const bool ok = len >= 0;
  if (ok && bytes != nullptr) data.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
  GdkAtom* atoms = nullptr;
  gint n = 0;
  if (ok && gtk_selection_data_get_targets(sd, &atoms, &n)) {
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      targets.emplace_back(name);
      g_free(name);
    }
    g_free(atoms);
  }
  {
    std::lock_guard g(f->mu);
    if (f->done) return;
    f->done = true;
    f->ok = ok;
    f->data = std::move(data);
    f->targets = std::move(targets);
  }
  f->cv.notify_all();
}

void freeFetchRef(gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Fetch>*>(p); }

}  // namespace

std::optional<Fetched> FetchTarget(const char* target, std::chrono::milliseconds timeout, bool* timedOut) {
  auto& gm = GtkMain::Get();
  auto f = std::make_shared<Fetch>();
  bool started = gm.Call([&] {
    GtkWidget* w = gtk_invisible_new();
    gtk_widget_realize(w);
    f->widget = w;
    g_signal_connect_data(w, "selection-received", G_CALLBACK(onSelectionReceived), new std::shared_ptr<Fetch>(f),
                          freeFetchRef, GConnectFlags(0));
    if (!gtk_selection_convert(w, GDK_SELECTION_CLIPBOARD, gdk_atom_intern(target, FALSE), GDK_CURRENT_TIME)) {
      std::lock_guard g(f->mu);
      f->done = true;
    }
  });
  bool ok = false;
  if (started) {
    std::unique_lock lk(f->mu);
    bool answered = f->cv.wait_for(lk, timeout, [&] { return f->done; });
    if (!answered && timedOut != nullptr) *timedOut = true;
    ok = answered && f->ok;
    f->done = true;  // a late answer is ignored
  }
  // Destroying the widget also cancels a conversion still in progress.
  gm.Call([f] {
    if (f->widget != nullptr) gtk_widget_destroy(f->widget);
    f->widget = nullptr;
  });
  if (!ok) return std::nullopt;
  return Fetched{std::move(f->data), std::move(f->targets)};
}

std::optional<base::Bytes> ConvertToPng(const std::string& mime, std::span<const uint8_t> data) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mime.c_str(), &err);
  if (loader == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &err);
  g_clear_error(&err);
  ok = gdk_pixbuf_loader_close(loader, &err) && ok;
  g_clear_error(&err);
  std::optional<base::Bytes> out;
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb != nullptr) {
    gchar* buf = nullptr;
    gsize n = 0;
    if (gdk_pixbuf_save_to_buffer(pb, &buf, &n, "png", &err, nullptr)) {
      out.emplace(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + n);
    }
    g_clear_error(&err);
    g_free(buf);
  }
  g_object_unref(loader);
  return out;
}

bool PixbufCanLoad(const std::string& mime) {
  bool found = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* l = formats; l != nullptr && !found; l = l->next) {
    gchar** types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(l->data));
    for (gchar** t = types; t != nullptr && *t != nullptr; ++t) {
      if (mime == *t) found = true;
    }
    g_strfreev(types);
  }
  g_slist_free(formats);
  return found;
}

}  // namespace corvane::platform::linux_
