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

// Staged content beyond which the staged writes are applied before the next
// record is opened (images and file lists can be large).
constexpr size_t kBatchBytes = 32u << 20;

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
    // Records are opened, checked and downloaded first; their store writes go
    // in together, one transaction per page (one transaction per record made
    // the pull wait on the database's journal far longer than on the records).
    // A record whose identifier is already staged, or a large amount of staged
    // content, applies what is staged first: a record's checks must see the
    // page's earlier records stored, and memory stays bounded.
    pageBatch batch;
    base::Status fault;
    for (const auto& r : page->Records) {
      if (fault = ctx.Err(); !fault) break;
      if (batch.ids.contains(r.ID) || batch.bytes >= kBatchBytes) {
        if (fault = applyBatch(batch, changed); !fault) break;
      }
      if (fault = stage(ctx, r, batch); !fault) break;
    }
    // The records staged before a fault are stored all the same.
    if (auto st = applyBatch(batch, changed); !st && fault) fault = st;
    if (!fault) {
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

base::Status Engine::applyBatch(pageBatch& b, bool& changed) {
  using Op = store::RemoteChange::Op;
  base::Status fault;
  if (!b.changes.empty()) {
    auto results = store_.ApplyRemoteBatch(b.changes);
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& res = results[i];
      const Op op = b.changes[i].What;
      if (!res.Err) {
        changed = changed || res.Changed;
        continue;
      }
      if (op == Op::Blob) continue;  // only a reference to a blob we could fetch again
      const char* what = op == Op::Apply ? "apply remote item"
                         : op == Op::Meta ? "apply remote metadata"
                                          : "apply tombstone";
      if (passing(*res.Err)) {
        // The first one ends the pull; the rest of the page comes again with it.
        if (!fault) continue;
        log_->Warn(what, {{"err", *res.Err}});
        fault = base::WrapFail(what, *res.Err);
        continue;
      }
      log_->Warn(what, {{"err", *res.Err}});
    }
  }
  b = pageBatch{};
  return fault;
}

base::Status Engine::stage(const base::Context& ctx, const wire::Record& r, pageBatch& b) {
  using Op = store::RemoteChange::Op;
  b.ids.insert(r.ID);
  auto blobRef = [&] {
    return store::RemoteChange{
        .What = Op::Blob, .Item = {.UID = r.ID}, .BlobKey = r.BlobKey, .BlobNonce = r.Nonce, .BlobSize = r.BlobSize};
  };
  if (!r.DeviceID.empty() && r.DeviceID == opts_.DeviceID) {
    // Our own record coming back: only adopt the blob reference it names.
    if (!r.BlobKey.empty() && !r.Deleted) b.changes.push_back(blobRef());
    return {};
  }
  if (!validID(r.ID)) {
    log_->Warn("invalid item id; skipping", {{"id", shortID(r.ID)}});
    return {};
  }
  if (r.Deleted) {
    b.changes.push_back({.What = Op::Delete, .Item = {.UID = r.ID, .UpdatedAt = r.UpdatedAt}});
    return {};
  }

  if (r.BlobKey.empty()) {
    auto plain = keys_.Open(r.Nonce, r.Ciphertext);
    if (!plain) {
      log_->Warn("cannot decrypt item; wrong passphrase or corrupt record", {{"id", shortID(r.ID)}});
      return {};
    }
    auto p = wire::DecodePayload(base::AsString(*plain));
    if (!p) return {};
    return stagePayload(r, *p, false, b);
  }

  // Blob record: metadata first, the blob only when the content is new here.
  auto local = store_.ByUID(r.ID);
  if (!local && !local.error().Is(base::Errc::NoRows)) {
    if (passing(local.error())) return std::unexpected(local.error());
  }
  const bool exists = local.has_value();
  if (exists) b.changes.push_back(blobRef());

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
      b.changes.push_back({.What = Op::Meta, .Item = remoteMeta(r.ID, *meta)});
      return {};
    }
    if (local->UpdatedAt >= r.UpdatedAt) return {};
  }

  auto blob = transport_->GetBlob(ctx, r.BlobKey);
  if (!blob) {
    log_->Warn("download blob", {{"id", shortID(r.ID)}, {"err", blob.error()}});
    if (passing(blob.error())) return base::WrapFail("download blob", blob.error());
    return {};
  }
  auto plain = keys_.Open(r.Nonce, *blob);
  *blob = base::Bytes();
  if (!plain) {
    log_->Warn("cannot decrypt item; wrong passphrase or corrupt record", {{"id", shortID(r.ID)}});
    return {};
  }
  auto p = wire::DecodePayload(base::AsString(*plain));
  *plain = base::Bytes();
  if (!p) return {};
  if (meta) {
    p->SourceApp = meta->SourceApp;
    p->Pinned = meta->Pinned;
    p->Note = meta->Note;
    p->UpdatedAt = meta->UpdatedAt;
    p->UseCount = meta->UseCount;
    if (meta->CreatedAt != 0) p->CreatedAt = meta->CreatedAt;
  }
  return stagePayload(r, *p, true, b);
}

base::Status Engine::stagePayload(const wire::Record& r, wire::payload& p, bool blob, pageBatch& b) {
  store::RemoteItem item = remoteMeta(r.ID, p);
  if (p.Kind == store::kKindFiles) {
    if (keys_.ItemID(store::kKindFiles, manifestOf(p.Files)).Hex() != r.ID) {
      log_->Warn("files id does not match content; skipping", {{"id", r.ID}});
      return {};
    }
    auto paths = materialize(r.ID, p.Files);
    if (!paths) {
      log_->Warn("write synced files", {{"err", paths.error()}});
      if (passing(paths.error())) return base::WrapFail("write synced files", paths.error());
      return {};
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
      return {};
    }
    item.PNG = std::move(p.PNG);
  } else {
    if (keys_.ItemID(p.Kind, p.Text).Hex() != r.ID) {
      log_->Warn("item id does not match content; skipping", {{"id", r.ID}});
      return {};
    }
    item.Text = std::move(p.Text);
  }
  b.bytes += item.Text.size() + item.PNG.size();
  store::RemoteChange c{.What = store::RemoteChange::Op::Apply, .Item = std::move(item)};
  if (blob) {
    // Stored with the entry once the store took it.
    c.BlobKey = r.BlobKey;
    c.BlobNonce = r.Nonce;
    c.BlobSize = r.BlobSize;
  }
  b.changes.push_back(std::move(c));
  return {};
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
