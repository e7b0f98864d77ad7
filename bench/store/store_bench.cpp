// History database benchmarks: List, Prune and Upsert against the same SQL
// run through the raw sqlite3 C API in the same process. After the runs a
// table of medians and ratios (store / raw) is printed.
//
// Fixtures live in $CORVANE_BENCH_DIR (default /tmp/corvane-store-bench) and
// are reused while their row count matches.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "fixture.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace corvane::store::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Creates the directory if needed and ignores any failure. An unset or empty variable falls back
// to the default path.
std::string benchDir() {
  const char* d = std::getenv("CORVANE_BENCH_DIR");
  std::string dir = d && *d ? d : "/tmp/corvane-store-bench";
  (void)base::MakeDirs(dir, 0700);
  return dir;
}

// Returns the item count from a read-only open, or -1 when the file cannot be opened or queried.
// Since -1 never equals a requested size, fixture then rebuilds the file.
int64_t rawCount(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// One big history per size, opened once through the store and once raw.
struct Fixture {
  // Holds the path, a Store and a separate raw connection on the same file, so store and raw
  // benchmarks read identical data.
  std::string path;
  std::unique_ptr<Store> store;
  sqlite3* raw = nullptr;
  int64_t eligible = 0;  // entries that are neither pinned nor notes
};

// Builds or reuses one Fixture per row count, cached in a function-static map for the whole
// process. The file is rebuilt only when its row count differs from n. A Prune iteration adds one
// capture and removes one, so the count stays at n and the file can be reused on the next run.
Fixture& fixture(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Fixture>> all;
  auto& f = all[n];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->path = benchDir() + "/history-" + std::to_string(n) + ".db";
  if (rawCount(f->path) != n) {
    std::fprintf(stderr, "building %s ...\n", f->path.c_str());
    auto t0 = Clock::now();
    if (auto r = FillHistory(f->path, n); !r) {
      std::fprintf(stderr, "fixture: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto s = Store::Open(f->path);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  f->store = std::move(*s);
  sqlite3_open_v2(f->path.c_str(), &f->raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // WAL and a 5 s busy timeout let the raw connection wait while the store's connection holds the
  // write lock.
  sqlite3_exec(f->raw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* s2 = nullptr;
  // eligible becomes the Prune limit. Keeping that many unpinned, non-note entries after one new
  // capture removes exactly one entry.
  sqlite3_prepare_v2(f->raw, "SELECT count(*) FROM items WHERE pinned = 0 AND note = 0", -1, &s2, nullptr);
  sqlite3_step(s2);
  f->eligible = sqlite3_column_int64(s2, 0);
  sqlite3_finalize(s2);
  return *f;
}

// Maps a list mode to its search word. "unfiltered" and any unknown mode give an empty query.
std::string queryFor(const std::string& mode) {
  if (mode == "common") return kCommonWord;
  if (mode == "rare") return kRareWord;
  if (mode == "absent") return kAbsentWord;
  return "";
}

// Times List with the mode's query and a limit of 300. The size of the last result becomes the
// rows counter, so the store and raw runs can be checked against each other.
void storeList(benchmark::State& state, int64_t n, std::string mode) {
  Fixture& f = fixture(n);
  Filter flt{.Query = queryFor(mode), .Limit = 300};
  size_t rows = 0;
  for (auto _ : state) {
    auto r = f.store->List(flt);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    rows = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The same SELECT, prepared once, rows read into the same Item records.
void rawList(benchmark::State& state, int64_t n, std::string mode) {
  // The pattern wraps the escaped word in %, so "lorem" becomes "%lorem%". The SQL comes from the
  // store's own listSql. Parameters 1 and 2 get the pattern only when there is a query; 4 and 5
  // get 300 and 0.
  Fixture& f = fixture(n);
  const std::string q = queryFor(mode);
  const std::string pattern = "%" + escapeLike(q) + "%";
  sqlite3_stmt* s = nullptr;
  const std::string sqlText = listSql(!q.empty(), false, false, false);
  sqlite3_prepare_v2(f.raw, sqlText.c_str(), -1, &s, nullptr);
  size_t rows = 0;
  for (auto _ : state) {
    if (!q.empty()) {
      sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, pattern.c_str(), -1, SQLITE_STATIC);
    }
    sqlite3_bind_int64(s, 4, 300);
    sqlite3_bind_int64(s, 5, 0);
    std::vector<Item> out;
    // Columns are copied into the same Item fields that List fills, so both sides pay for the same
    // copies.
    while (sqlite3_step(s) == SQLITE_ROW) {
      Item it;
      // A null text column becomes an empty string. The byte count is read after
      // sqlite3_column_text, so it matches the converted text.
      auto text = [&](int c) {
        auto* p = sqlite3_column_text(s, c);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, c)) : std::string();
      };
      it.ID = sqlite3_column_int64(s, 0);
      it.Kind = text(1);
      it.Preview = text(2);
      it.Size = sqlite3_column_int64(s, 3);
      it.Width = sqlite3_column_int64(s, 4);
      it.Height = sqlite3_column_int64(s, 5);
      it.Lines = sqlite3_column_int64(s, 6);
      it.SourceApp = text(7);
      it.Pinned = sqlite3_column_int64(s, 8) != 0;
      it.UseCount = sqlite3_column_int64(s, 9);
      it.CreatedAt = sqlite3_column_int64(s, 10);
      it.UpdatedAt = sqlite3_column_int64(s, 11);
      it.UID = text(12);
      it.Dirty = sqlite3_column_int64(s, 13) != 0;
      it.SyncSkip = text(14);
      it.Note = sqlite3_column_int64(s, 15) != 0;
      it.SyncRequested = sqlite3_column_int64(s, 16) != 0;
      it.BlobKey = text(17);
      // A null blob leaves BlobNonce empty.
      if (auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(s, 18)))
        it.BlobNonce.assign(b, b + sqlite3_column_bytes(s, 18));
      it.BlobSize = sqlite3_column_int64(s, 19);
      out.push_back(std::move(it));
    }
    // reset rewinds the statement for the next iteration; the bound values remain.
    sqlite3_reset(s);
    rows = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(s);
  state.counters["rows"] = static_cast<double>(rows);
}

// One new capture, then Prune with the history size: deletes the one oldest
// entry, as after every capture in steady state. Only Prune is timed.
double threadCpuSeconds() {
  // CPU time of the calling thread only, so time spent by other threads is not counted.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Captures must be new content in every run, since fixtures are reused.
std::string uniqueCapture(const char* what) {
  // run is fixed from the wall clock at the first call, and counter grows with every call. Texts
  // therefore differ within a run and from captures that earlier runs left in a reused file.
  static const int64_t run = std::chrono::system_clock::now().time_since_epoch().count();
  static int64_t counter = 0;
  return std::string(what) + " " + std::to_string(run) + " " + std::to_string(++counter);
}

// Each iteration upserts a unique capture, which adds one eligible entry, then calls Prune with
// the fixture's eligible count, so one entry should be removed. Only Prune's wall time is
// reported, as manual time, and its thread CPU time is summed. If the total removed differs from
// the iteration count, the run is marked as failed.
void storePrune(benchmark::State& state, int64_t n) {
  Fixture& f = fixture(n);
  int64_t removed = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto u = f.store->Upsert({.Kind = "text", .Text = uniqueCapture("prune bench capture")});
    if (!u) {
      state.SkipWithError(u.error().Text().c_str());
      return;
    }
    const double c0 = threadCpuSeconds();
    auto t0 = Clock::now();
    auto r = f.store->Prune(f.eligible);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += threadCpuSeconds() - c0;
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    removed += *r;
  }
  if (removed != state.iterations()) state.SkipWithError("prune did not remove one entry per capture");
  // For example, 200 iterations with 0.9 s of CPU in total give 0.9 * 1e3 / 200 = 4.5 ms per
  // prune.
  state.counters["prune_cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.counters["removed_per_iter"] = static_cast<double>(removed) / static_cast<double>(state.iterations());
}

// For comparison only: the prune as one plain statement ranking the kept rows.
void rawPruneNaive(benchmark::State& state, int64_t n) {
  // Runs the same capture-then-prune cycle, but with one DELETE that keeps the newest eligible
  // rows by updated_at, then id, and deletes the rest.
  Fixture& f = fixture(n);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(f.raw,
                     "DELETE FROM items WHERE pinned = 0 AND note = 0 AND id NOT IN (SELECT id FROM items WHERE "
                     "pinned = 0 AND note = 0 ORDER BY updated_at DESC, id DESC LIMIT ?1)",
                     -1, &s, nullptr);
  for (auto _ : state) {
    auto u = f.store->Upsert({.Kind = "text", .Text = uniqueCapture("naive prune capture")});
    if (!u) {
      state.SkipWithError(u.error().Text().c_str());
      return;
    }
    auto t0 = Clock::now();
    sqlite3_bind_int64(s, 1, f.eligible);
    sqlite3_step(s);
    sqlite3_reset(s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  sqlite3_finalize(s);
}

// Number of entries written in each Upsert iteration.
constexpr int kUpserts = 10000;

std::string upsertText(int i) { return "upsert bench entry " + std::to_string(i) + " lorem ipsum dolor sit amet"; }

// Deletes the database and its WAL and shared-memory files so each iteration starts empty. unlink
// errors are ignored, so files that do not exist are fine.
std::string freshDb(const char* name) {
  std::string path = benchDir() + "/" + name;
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  return path;
}

// Times 10k Upserts on a fresh database (holding the same 10k entries already
// for repeats, reopened so that both variants start from a checkpointed file).
void storeUpsert(benchmark::State& state, bool repeat) {
  // cpu sums the thread CPU time of the timed loop only.
  double cpu = 0;
  for (auto _ : state) {
    std::string path = freshDb("upsert.db");
    // For a repeat, the first Store fills in the 10k entries and is destroyed at the end of this
    // block, and the Open below starts from that file.
    if (repeat) {
      auto s = Store::Open(path);
      if (!s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
      for (int i = 0; i < kUpserts; ++i) (void)(*s)->Upsert({.Kind = "text", .Text = upsertText(i)});
    }
    auto s = Store::Open(path);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    const double c0 = threadCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < kUpserts; ++i) {
      auto r = (*s)->Upsert({.Kind = "text", .Text = upsertText(i), .SourceApp = "bench"});
      // New must be true on a fresh database and false on a repeat; anything else fails the run.
      if (!r || r->New == repeat) {
        state.SkipWithError("upsert failed");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += threadCpuSeconds() - c0;
  }
  // Setting items processed yields items_per_second, which the reporter prints as entries/s.
  state.SetItemsProcessed(state.iterations() * kUpserts);
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}

// Bare statements with every value computed beforehand.
void rawUpsert(benchmark::State& state, bool repeat) {
  // Texts, hashes and previews are all computed before timing starts, so the raw loop times only
  // the statements.
  std::vector<std::string> texts, hashes, previews;
  for (int i = 0; i < kUpserts; ++i) {
    texts.push_back(upsertText(i));
    hashes.push_back(hashOf("text", texts.back(), {}).hex);
    previews.push_back(makePreview(texts.back()));
  }
  double cpu = 0;
  for (auto _ : state) {
    std::string path = freshDb("raw-upsert.db");
    {
      auto s = Store::Open(path);  // same schema and indexes
      if (!s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
      // Filling through the store makes the hashes match the ones the UPDATE looks up.
      if (repeat)
        for (int i = 0; i < kUpserts; ++i) (void)(*s)->Upsert({.Kind = "text", .Text = texts[i]});
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // A repeat becomes a single UPDATE keyed by hash, and a new entry a plain INSERT. Both use
    // parameters 1 to 3 the same way, so 4 to 6 are bound only for inserts.
    sqlite3_prepare_v2(db,
                       repeat ? "UPDATE items SET updated_at = ?1, use_count = use_count + 1, dirty = 1, "
                                "source_app = ?2 WHERE hash = ?3"
                              : "INSERT INTO items (kind, hash, text, preview, lines, size, source_app, "
                                "created_at, updated_at, dirty) VALUES ('text', ?3, ?4, ?5, 1, ?6, ?2, ?1, ?1, 1)",
                       -1, &st, nullptr);
    // Wall-clock times like the store's: where the moved entries land in the
    // time indexes changes how many pages each commit writes.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const double c0 = threadCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < kUpserts; ++i) {
      // Timestamps advance by 1 ms every 8 entries; entry 17 gets now + 2.
      sqlite3_bind_int64(st, 1, now + i / 8);
      sqlite3_bind_text(st, 2, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, hashes[i].c_str(), -1, SQLITE_STATIC);
      if (!repeat) {
        sqlite3_bind_text(st, 4, texts[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, previews[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 6, static_cast<int64_t>(texts[i].size()));
      }
      // A failed step marks the run as failed and stops the loop. The time is still recorded and
      // the connection is still closed.
      if (sqlite3_step(st) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_reset(st);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += threadCpuSeconds() - c0;
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kUpserts);
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}

// Collects the medians and prints store/raw ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Passes the runs to the console reporter as usual, then keeps only median aggregates. For each
  // it stores wall time and CPU time in milliseconds, keyed by function name.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      // Adjusted times are in the run's unit; the multiplier converts seconds to that unit.
      const double toMs = 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      double cpuMs = r.GetAdjustedCPUTime() * toMs;
      // Manual-time runs measure the CPU time of the timed part themselves.
      if (auto c = r.counters.find("cpu_ms"); c != r.counters.end()) cpuMs = c->second.value;
      // prune_cpu_ms replaces the library's CPU time in the same way for Prune.
      if (auto c = r.counters.find("prune_cpu_ms"); c != r.counters.end()) cpuMs = c->second.value;
      medians_[r.run_name.function_name] = {r.GetAdjustedRealTime() * toMs, cpuMs};
      // Only runs that set items processed, which are the Upsert runs, have items_per_second.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second.value;
    }
  }
  // Prints one row per "/store" benchmark beside its "/raw" partner, found by swapping the suffix;
  // "List/1M/rare/store" pairs with "List/1M/rare/raw". Store rows without a partner, such as
  // Prune, show dashes. Names with neither suffix, such as PruneNaiveSQL, are listed afterwards
  // with their own times.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmedians in ms; ratio = store / raw (wall clock, and CPU time of the measured part)\n");
    std::printf("%-24s %10s %10s %7s   %10s %10s %7s\n", "benchmark", "store", "raw", "ratio", "store cpu", "raw cpu",
                "ratio");
    for (const auto& [name, t] : medians_) {
      if (!name.ends_with("/store")) continue;
      // 6 is the length of "/store".
      std::string base = name.substr(0, name.size() - 6);
      auto raw = medians_.find(base + "/raw");
      if (raw == medians_.end()) {
        std::printf("%-24s %10.3f %10s %7s   %10.3f\n", base.c_str(), t.real, "-", "-", t.cpu);
        continue;
      }
      std::printf("%-24s %10.3f %10.3f %7.2f   %10.3f %10.3f %7.2f", base.c_str(), t.real, raw->second.real,
                  t.real / raw->second.real, t.cpu, raw->second.cpu, t.cpu / raw->second.cpu);
      // operator[] reads 0 for a raw name with no recorded rate.
      if (rates_.count(name)) std::printf("   %.0f vs %.0f entries/s", rates_[name], rates_[base + "/raw"]);
      std::printf("\n");
    }
    for (const auto& [name, t] : medians_)
      if (!name.ends_with("/store") && !name.ends_with("/raw"))
        std::printf("%-24s %10.3f %10s %7s   %10.3f\n", name.c_str(), t.real, "", "", t.cpu);
  }

 private:
  struct Times {
    double real, cpu;
  };
  std::map<std::string, Times> medians_;
  std::map<std::string, double> rates_;
};

// For each size it registers 8 List benchmarks (4 modes, store and raw), one Prune and one naive
// prune, then 4 Upsert benchmarks at the end. Five repetitions with aggregates only give the
// medians the reporter reads; the naive prune uses 3 iterations and 3 repetitions.
void registerAll() {
  const int reps = 5;
  for (int64_t n : {100'000, 1'000'000}) {
    const std::string ns = n == 100'000 ? "100k" : "1M";
    for (std::string mode : {"unfiltered", "common", "rare", "absent"}) {
      for (bool raw : {false, true}) {
        auto* b = benchmark::RegisterBenchmark(("List/" + ns + "/" + mode + (raw ? "/raw" : "/store")).c_str(),
                                               raw ? rawList : storeList, n, mode);
        b->Unit(benchmark::kMillisecond)->Repetitions(reps)->ReportAggregatesOnly(true);
        // Rare and absent searches use fixed iteration counts instead of the library's automatic
        // count: 3 at 1M rows and 10 at 100k.
        if (mode == "rare" || mode == "absent") b->Iterations(n >= 1'000'000 ? 3 : 10);
      }
    }
    // 200 iterations per repetition, each adding one entry and removing one.
    benchmark::RegisterBenchmark(("Prune/" + ns + "/store").c_str(), storePrune, n)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(reps)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("PruneNaiveSQL/" + ns).c_str(), rawPruneNaive, n)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
  }
  for (bool repeat : {false, true}) {
    const std::string name = repeat ? "Upsert10kRepeat" : "Upsert10kNew";
    for (bool raw : {false, true}) {
      // One iteration per repetition, since each iteration already performs 10,000 upserts on a
      // fresh file.
      benchmark::RegisterBenchmark((name + (raw ? "/raw" : "/store")).c_str(), raw ? rawUpsert : storeUpsert, repeat)
          ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(reps)->ReportAggregatesOnly(true);
    }
  }
}

}  // namespace
}  // namespace corvane::store::bench

// Benchmarks are registered before Initialize parses flags such as filters, and unrecognized
// arguments return 1. The reporter prints the ratio table after the normal output.
int main(int argc, char** argv) {
  corvane::store::bench::registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane::store::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
