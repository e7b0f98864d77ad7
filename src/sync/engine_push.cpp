// Push half of the sync cycle: sealing dirty entries and tombstones into
// records, uploading blobs, and recording what the transport accepted.
#include <fmt/format.h>

#include "sync/engine.h"

namespace corvane::sync {

namespace {

// Upper bound on dirty entries fetched per pass; a pass that gets exactly this many counts as
// full, so push runs another pass instead of stopping.
constexpr int64_t kPassEntries = 50;
constexpr int64_t kPassTombstones = 50;
// Ciphertext budget of one pass, 6 MiB. With records of 4 MiB and 3 MiB the running total reaches
// 7 MiB at the second, so that one is cut and waits; a single record above 6 MiB still goes alone,
// because the cut needs at least one record already taken.
constexpr size_t kPassBytes = 6 * 1024 * 1024;

}  // namespace

// Each pass prepares dirty entries, appends tombstones, pushes them in one call and records the
// outcome. Entries marked synced, skipped or clean drop out of the next Dirty query, which is how
// the loop advances until nothing is left or nothing full remains.
base::Status Engine::push(const base::Context& ctx) {
  auto lim = getLimits(ctx);
  if (!lim) return base::WrapFail("limits", lim.error());
  while (true) {
    CORVANE_CHECK(ctx.Err());
    CORVANE_TRY(auto dirty, store_.Dirty(kPassEntries));
    CORVANE_TRY(auto tombs, store_.Tombstones(kPassTombstones));
    if (dirty.empty() && tombs.empty()) return {};
    const bool fullDirty = static_cast<int64_t>(dirty.size()) >= kPassEntries;
    const bool fullTombs = static_cast<int64_t>(tombs.size()) >= kPassTombstones;

    // Collects failures of store writes without stopping the pass; they are checked only after the
    // push.
    bookkeeping bk;
    std::vector<wire::Record> recs;
    std::vector<prepared> preps;
    size_t total = 0;
    bool cut = false;
    for (auto& e : dirty) {
      // For images and file lists this already uploads the blob, before any record of the pass is
      // pushed.
      CORVANE_TRY(auto prep, prepare(ctx, e, *lim, bk));
      if (prep.prep) {
        total += prep.prep->rec.Ciphertext.size();
        if (total > kPassBytes && !recs.empty()) {
          cut = true;
          break;
        }
        recs.push_back(prep.prep->rec);
        preps.push_back(std::move(*prep.prep));
      } else if (prep.reason) {
        // An entry with a reason is kept out of sync with that reason recorded; one with neither
        // record nor reason was handled inside prepare.
        bk.note(store_.SetSyncSkipped(e.ID, *prep.reason));
      }
      // The entry's content is sealed now; large images and file lists need
      // not stay in memory while the rest of the pass is prepared.
      e.Text = std::string();
      e.PNG = base::Bytes();
    }
    // Frees the whole batch, including entries passed over by the size cut; those stay dirty in
    // the store.
    dirty = {};
    // Tombstones go after all prepared entries, the order pushRecords relies on to pair the i-th
    // record with the i-th prepared entry.
    for (const auto& t : tombs) {
      wire::Record r;
      r.ID = t.UID;
      r.UpdatedAt = t.DeletedAt;
      r.Deleted = true;
      r.DeviceID = opts_.DeviceID;
      recs.push_back(std::move(r));
    }

    bool done;
    if (!recs.empty()) {
      CORVANE_CHECK(pushRecords(ctx, recs, preps, bk));
      // Reached only when pushRecords succeeded, so a failed push keeps its tombstones for the
      // next cycle.
      for (const auto& t : tombs) bk.note(store_.ClearTombstone(t.UID));
      done = !fullDirty && !fullTombs;
    } else {
      // No records means no tombstones either, so only a full dirty batch, all of it skipped or
      // cleared, calls for another pass.
      done = !fullDirty;
    }
    // A failed bookkeeping write would bring the same entries back on the next
    // pass; stop here and let the next cycle retry.
    if (bk.err) return std::unexpected(*bk.err);
    if (done) {
      // Entries left behind by the size cut go out with the next push.
      if (cut) kick();
      return {};
    }
  }
}

// Derives the record ID from the content, then either seals the whole payload inline (text) or
// uploads the content as a blob and seals only the metadata; the result holds a prepared record, a
// skip reason, or neither.
base::Result<Engine::preparation> Engine::prepare(const base::Context& ctx, store::Full& e,
                                                  const wire::Limits& lim, bookkeeping& bk) {
  wire::payload p;
  p.Kind = e.Kind;
  p.SourceApp = e.SourceApp;
  p.Pinned = e.Pinned;
  p.Note = e.Note;
  p.CreatedAt = e.CreatedAt;
  p.UpdatedAt = e.UpdatedAt;
  p.UseCount = e.UseCount;
  const int64_t max = lim.MaxItemBytes;
  const std::string tooLarge = fmt::format("larger than the {} sync limit", human(max));

  preparation out;
  ItemId id;
  bool blob = true;
  if (e.Kind == store::kKindFiles) {
    // File lists are synced only on request; otherwise the entry is marked clean and returned with
    // neither record nor reason.
    if (!e.SyncRequested) {
      bk.note(store_.ClearDirty(e.ID));
      return out;
    }
    if (!lim.Blobs) {
      out.reason = "files are not synced by this server";
      return out;
    }
    auto fr = readFiles(e.Text, max);
    if (!fr) {
      out.reason = fr.error().Text();
      return out;
    }
    id = keys_.ItemID(store::kKindFiles, fr->Manifest);
    p.Files = std::move(fr->Files);
  } else if (e.Kind == store::kKindImage) {
    if (!lim.Blobs) {
      out.reason = "images are not synced by this server";
      return out;
    }
    // Checked on the raw PNG: with a 10 MiB limit, a 12 MiB image is skipped with a reason.
    if (static_cast<int64_t>(e.PNG.size()) > max) {
      out.reason = "image is " + tooLarge;
      return out;
    }
    id = keys_.ItemID(store::kKindImage, "", e.PNG);
    p.PNG = std::move(e.PNG);
  } else {
    if (static_cast<int64_t>(e.Text.size()) > max) {
      out.reason = "text is " + tooLarge;
      return out;
    }
    id = keys_.ItemID(e.Kind, e.Text);
    p.Text = std::move(e.Text);
    blob = false;
  }

  prepared pr;
  pr.rec.ID = id.Hex();
  pr.rec.UpdatedAt = e.UpdatedAt;
  pr.rec.DeviceID = opts_.DeviceID;
  pr.id = e.ID;
  pr.uid = id.Hex();
  pr.updatedAt = e.UpdatedAt;

  if (!blob) {
    std::string js = wire::EncodePayload(p);
    CORVANE_TRY(auto sealed, keys_.Seal(js));
    pr.rec.Nonce = std::move(sealed.Nonce);
    pr.rec.Ciphertext = sealed.CiphertextBytes();
    out.prep = std::move(pr);
    return out;
  }

  // Reuse needs the stored UID to match this content's ID, a saved blob key and a nonce of full
  // size; no upload happens then.
  if (e.UID == pr.uid && !e.BlobKey.empty() && e.BlobNonce.size() == kNonceSize) {
    // Same content as the uploaded blob: only the metadata travels again.
    pr.rec.Nonce = e.BlobNonce;
    pr.rec.BlobKey = e.BlobKey;
    pr.rec.BlobSize = e.BlobSize;
    pr.reused = true;
  } else {
    std::string js = wire::EncodePayload(p);
    // The encoded form holds everything now; release the raw bytes before sealing.
    p.PNG = base::Bytes();
    p.Files = {};
    // The seal result is checked only after js is released, so the encoded content is freed on
    // either path.
    auto sealed = keys_.Seal(js);
    js = std::string();
    if (!sealed) return std::unexpected(sealed.error());
    auto key = transport_->PutBlob(ctx, sealed->Ciphertext);
    if (!key) return base::WrapFail("upload", key.error());
    pr.rec.Nonce = std::move(sealed->Nonce);
    pr.rec.BlobKey = std::move(*key);
    pr.rec.BlobSize = static_cast<int64_t>(sealed->Ciphertext.size());
  }
  // With the content fields emptied, the packed ciphertext carries only metadata; the record's
  // blob fields point at the content.
  p.Text.clear();
  p.PNG = base::Bytes();
  p.Files = {};
  CORVANE_TRY(auto packed, keys_.SealPacked(wire::EncodePayload(p)));
  pr.rec.Ciphertext = std::move(packed);
  pr.blobKey = pr.rec.BlobKey;
  pr.blobNonce = pr.rec.Nonce;
  pr.blobSize = pr.rec.BlobSize;
  out.prep = std::move(pr);
  return out;
}

base::Status Engine::pushRecords(const base::Context& ctx, const std::vector<wire::Record>& recs,
                                 const std::vector<prepared>& preps, bookkeeping& bk) {
  auto st = transport_->Push(ctx, recs);
  if (st) {
    for (const auto& p : preps) {
      bk.note(store_.MarkSynced(p.id, p.uid, p.updatedAt));
      if (!p.blobKey.empty()) bk.note(store_.SetBlob(p.id, p.blobKey, p.blobNonce, p.blobSize));
    }
    return {};
  }
  const base::Error& err = st.error();
  const APIError* api = err.As<APIError>();
  // Only client errors other than 401 and 403 are taken as a refusal of particular records: a 500,
  // a transport error or a 403 fail the pass unchanged, while a 422 leads to isolating the refused
  // record.
  if (api == nullptr || api->Status < 400 || api->Status > 499 || api->Status == 401 || api->Status == 403) {
    return st;
  }
  if (recs.size() == 1) {
    if (preps.empty()) return st;  // a tombstone
    const prepared& p = preps.front();
    // Clearing the stored blob key makes the next prepare fail its reuse test and upload the
    // content again.
    if (p.reused && api->Code == "bad_blob") {
      bk.note(store_.ClearBlob(p.id));
      log_->Info("blob reference rejected; re-uploading", {{"id", shortID(p.uid)}});
      kick();
      return {};
    }
    std::string msg = api->Msg.empty() ? fmt::format("server returned {}", api->Status) : api->Msg;
    bk.note(store_.SetSyncSkipped(p.id, "rejected by server: " + msg));
    log_->Warn("item rejected by server; skipped", {{"err", err}});
    return {};
  }
  // Find the refused record(s): records are prepared entries first, in order,
  // then tombstones, so the i-th record belongs to the i-th prepared entry.
  for (size_t i = 0; i < recs.size(); ++i) {
    // Each record is pushed alone, so the recursive call takes the single-record branch; a
    // tombstone past the end of preps gets an empty list, and its refusal ends the loop with an
    // error.
    std::vector<wire::Record> one{recs[i]};
    std::vector<prepared> own;
    if (i < preps.size()) own.push_back(preps[i]);
    CORVANE_CHECK(pushRecords(ctx, one, own, bk));
  }
  return {};
}

// Computes content IDs the same way as prepare for stored entries that have none; a failing store
// query ends it silently.
void Engine::backfillUIDs() {
  auto items = store_.WithoutUID();
  if (!items || items->empty()) return;
  int64_t count = 0;
  for (const auto& it : *items) {
    ItemId id;
    if (it.Kind == store::kKindFiles) {
      auto text = store_.Text(it.ID);
      if (!text) continue;
      auto fr = readFiles(*text, 0);
      if (!fr) continue;
      id = keys_.ItemID(store::kKindFiles, fr->Manifest);
    } else if (it.Kind == store::kKindImage) {
      auto png = store_.Image(it.ID);
      if (!png) continue;
      id = keys_.ItemID(store::kKindImage, "", *png);
    } else {
      auto text = store_.Text(it.ID);
      if (!text) continue;
      id = keys_.ItemID(it.Kind, *text);
    }
    // Only successful writes are counted; entries whose content cannot be read stay without a UID.
    if (store_.SetUID(it.ID, id.Hex())) ++count;
  }
  log_->Debug("computed sync ids for local history", {{"count", count}});
}

}  // namespace corvane::sync
