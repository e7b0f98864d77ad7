// Pull half of the sync cycle: fetching records after the cursor, opening
// them, checking each identifier against its content and merging the result
// into the local history.
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"
#include "sync/engine.h"
#include "sync/engine_redeliver.h"
#include "sync/folder_fs.h"

namespace corvane::sync {

namespace {

// A fault that may pass by itself: the record is fine, the moment was not.
// Such a fault ends the pull before the page's cursor is saved instead of
// skipping the record for good.
bool passing(const base::Error& e) {
  switch (e.Code()) {
    case base::Errc::Busy:
    case base::Errc::Io:
    case base::Errc::Unavailable:
    case base::Errc::Canceled:
    case base::Errc::DeadlineExceeded:
      return true;
    default:
      break;
  }
  if (const auto* api = e.As<APIError>()) return api->Status >= 500 || api->Status == 408 || api->Status == 429;
  return false;
}

// The last element of a slash-separated name, as a path's base name: trailing
// slashes are ignored and a name of only slashes gives "/".
std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// "name.ext" -> "name (n).ext"; a leading dot does not start an extension.
std::string numbered(std::string_view name, int n) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

std::string Engine::cursorKey() const { return "sync." + transport_->Name() + ".cursor"; }

base::Status Engine::pull(const base::Context& ctx) {
  if (auto lim = getLimits(ctx); !lim) log_->Warn("limits", {{"err", lim.error()}});
  CORVANE_TRY(std::string cursor, store_.MetaGet(cursorKey()));
  backfillUIDs();

  bool changed = false;
  auto finish = [&] {
    if (changed && opts_.OnChanged) opts_.OnChanged();
  };
  while (true) {
    auto page = transport_->Pull(ctx, cursor);
    if (!page) {
      finish();
      return std::unexpected(page.error());
    }
    for (const auto& r : page->Records) {
      base::Status fault = ctx.Err();
      if (fault) {
        if (!r.DeviceID.empty() && r.DeviceID == opts_.DeviceID) {
          // Our own record coming back: only adopt the blob reference it names.
          if (!r.BlobKey.empty() && !r.Deleted) (void)store_.SetBlobByUID(r.ID, r.BlobKey, r.Nonce, r.BlobSize);
          continue;
        }
        auto res = apply(ctx, r);
        if (res) {
          changed = changed || *res;
          continue;
        }
        fault = std::unexpected(res.error());
      }
      // A passing fault: leave the cursor where it is, so the whole page comes
      // again (applying a record twice is harmless).
      if (auto* rd = dynamic_cast<Redelivering*>(transport_.get())) rd->Redeliver(page->Records);
      finish();
      return fault;
    }
    if (page->Cursor != cursor) {
      if (auto st = store_.MetaSet(cursorKey(), page->Cursor); !st) {
        if (auto* rd = dynamic_cast<Redelivering*>(transport_.get())) rd->Redeliver(page->Records);
        finish();
        return st;
      }
      cursor = page->Cursor;
    } else if (page->More) {
      // Asking again with the same cursor would get the same page forever.
      log_->Warn("transport reported more records without moving the cursor");
      break;
    }
    if (!page->More) break;
  }
  finish();
  return {};
}

base::Result<bool> Engine::apply(const base::Context& ctx, const wire::Record& r) {
  if (!validID(r.ID)) {
    log_->Warn("invalid item id; skipping", {{"id", shortID(r.ID)}});
    return false;
  }
  if (r.Deleted) {
    auto d = store_.DeleteByUID(r.ID, r.UpdatedAt);
    if (!d) {
      log_->Warn("apply tombstone", {{"err", d.error()}});
      if (passing(d.error())) return base::WrapFail("apply tombstone", d.error());
      return false;
    }
    return *d;
  }

  if (r.BlobKey.empty()) {
    auto plain = keys_.Open(r.Nonce, r.Ciphertext);
    if (!plain) {
      log_->Warn("cannot decrypt item; wrong passphrase or corrupt record", {{"id", shortID(r.ID)}});
      return false;
    }
    auto p = wire::DecodePayload(base::AsString(*plain));
    if (!p) return false;
    CORVANE_TRY(auto a, applyPayload(r, *p));
    return a.changed;
  }

  // Blob record: metadata first, the blob only when the content is new here.
  auto local = store_.ByUID(r.ID);
  if (!local && !local.error().Is(base::Errc::NoRows)) {
    if (passing(local.error())) return std::unexpected(local.error());
  }
  const bool exists = local.has_value();
  if (exists) (void)store_.SetBlobByUID(r.ID, r.BlobKey, r.Nonce, r.BlobSize);

  std::optional<wire::payload> meta;
  if (!r.Ciphertext.empty()) {
    auto m = keys_.OpenPacked(r.Ciphertext);
    if (!m) {
      log_->Warn("cannot decrypt item metadata; wrong passphrase or corrupt record", {{"id", shortID(r.ID)}});
    } else if (auto mp = wire::DecodePayload(base::AsString(*m))) {
      meta = std::move(*mp);
    }
  }
  if (exists) {
    if (meta) {
      auto ch = store_.ApplyRemoteMeta(r.ID, remoteMeta(r.ID, *meta));
      if (!ch) {
        log_->Warn("apply remote metadata", {{"err", ch.error()}});
        if (passing(ch.error())) return base::WrapFail("apply remote metadata", ch.error());
        return false;
      }
      return *ch;
    }
    if (local->UpdatedAt >= r.UpdatedAt) return false;
  }

  auto blob = transport_->GetBlob(ctx, r.BlobKey);
  if (!blob) {
    log_->Warn("download blob", {{"id", shortID(r.ID)}, {"err", blob.error()}});
    if (passing(blob.error())) return base::WrapFail("download blob", blob.error());
    return false;
  }
  auto plain = keys_.Open(r.Nonce, *blob);
  *blob = base::Bytes();
  if (!plain) {
    log_->Warn("cannot decrypt item; wrong passphrase or corrupt record", {{"id", shortID(r.ID)}});
    return false;
  }
  auto p = wire::DecodePayload(base::AsString(*plain));
  *plain = base::Bytes();
  if (!p) return false;
  if (meta) {
    p->SourceApp = meta->SourceApp;
    p->Pinned = meta->Pinned;
    p->Note = meta->Note;
    p->UpdatedAt = meta->UpdatedAt;
    p->UseCount = meta->UseCount;
    if (meta->CreatedAt != 0) p->CreatedAt = meta->CreatedAt;
  }
  CORVANE_TRY(auto a, applyPayload(r, *p));
  if (a.accepted) (void)store_.SetBlobByUID(r.ID, r.BlobKey, r.Nonce, r.BlobSize);
  return a.changed;
}

base::Result<Engine::applied> Engine::applyPayload(const wire::Record& r, wire::payload& p) {
  store::RemoteItem item = remoteMeta(r.ID, p);
  if (p.Kind == store::kKindFiles) {
    if (keys_.ItemID(store::kKindFiles, manifestOf(p.Files)).Hex() != r.ID) {
      log_->Warn("files id does not match content; skipping", {{"id", r.ID}});
      return applied{};
    }
    auto paths = materialize(r.ID, p.Files);
    if (!paths) {
      log_->Warn("write synced files", {{"err", paths.error()}});
      if (passing(paths.error())) return base::WrapFail("write synced files", paths.error());
      return applied{};
    }
    p.Files = {};
    std::string text;
    for (size_t i = 0; i < paths->size(); ++i) {
      if (i > 0) text += '\n';
      text += (*paths)[i];
    }
    item.Text = std::move(text);
  } else if (p.Kind == store::kKindImage) {
    if (keys_.ItemID(store::kKindImage, "", p.PNG).Hex() != r.ID) {
      log_->Warn("image id does not match content; skipping", {{"id", r.ID}});
      return applied{};
    }
    item.PNG = std::move(p.PNG);
  } else {
    if (keys_.ItemID(p.Kind, p.Text).Hex() != r.ID) {
      log_->Warn("item id does not match content; skipping", {{"id", r.ID}});
      return applied{};
    }
    item.Text = std::move(p.Text);
  }
  auto res = store_.ApplyRemote(item);
  if (!res) {
    log_->Warn("apply remote item", {{"err", res.error()}});
    if (passing(res.error())) return base::WrapFail("apply remote item", res.error());
    return applied{};
  }
  return applied{res->Applied, true};
}

base::Result<std::vector<std::string>> Engine::materialize(const std::string& id,
                                                           const std::vector<wire::fileBlob>& files) {
  if (opts_.FilesDir.empty()) return base::Fail("no files directory configured");
  const std::string dir = opts_.FilesDir + "/" + shortID(id);
  CORVANE_CHECK(folderfs::makeDirs(dir, 0755));
  std::vector<std::string> paths;
  std::unordered_set<std::string> used;
  for (const auto& f : files) {
    std::string_view name = baseName(base::TrimSpace(f.Name));
    if (name.empty() || name == "." || name == ".." || name == "/" ||
        name.find('\0') != std::string_view::npos) {
      continue;
    }
    // Two received files of one name must not overwrite each other.
    std::string unique(name);
    for (int n = 2; used.contains(unique); ++n) unique = numbered(name, n);
    used.insert(unique);
    std::string path = dir + "/" + unique;
    CORVANE_CHECK(folderfs::writeAtomic(path, f.Data, 0644));
    paths.push_back(std::move(path));
  }
  if (paths.empty()) return base::Fail("no usable files in entry");
  return paths;
}

}  // namespace corvane::sync
