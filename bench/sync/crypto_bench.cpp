// Keys and sealing against the libraries underneath, in the same run:
//   DeriveKeys (default parameters) vs the reference `argon2` tool with the same
//     inputs: wall time per derivation and peak resident memory of a process
//     that does only that;
//   Seal/Open of 1 KiB (time per call, nonce included) and 10 MiB (MB/s) vs raw
//     libsodium XChaCha20-Poly1305 calls into preallocated buffers;
//   ItemID over 1 KiB and 10 MiB vs raw libsodium HMAC-SHA-256.
// After the Google Benchmark table a summary prints the ratios.
//
//   crypto_bench [--benchmark_filter=...]
//   crypto_bench --derive-child     (internal: one DeriveKeys, prints "base_kib peak_kib")
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/codec.h"
#include "sync/crypto.h"

namespace {

using namespace corvane;

const char kPass[] = "correct horse battery staple";
const char kSalt[] = "corvane-bench-salt";  // the tool takes the salt as text

// Returns this process's peak resident set size so far, read as KiB as on Linux. If getrusage
// fails, the zeroed struct makes the result 0.
long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Gives the path of the running binary so main can start it again as --derive-child. readlink does
// not NUL-terminate, so the string is built from the returned length. On failure it returns an
// empty path, execv then fails and the child exits 127.
std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// status stays -1 when runChild returns {} because a pipe could not be made, and is set to -1
// again when the child did not exit normally.
struct ChildResult {
  int status = -1;
  long maxrss_kib = 0;
  std::string out;
};

// Runs argv with stdin_text on standard input; returns exit status, peak RSS and output.
ChildResult runChild(const std::vector<std::string>& argv, const std::string& stdin_text) {
  // One pipe feeds the child's standard input and the other collects its standard output.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  // The child wires the pipe ends to fds 0 and 1 and closes all four originals. If it kept in[1]
  // open, its own stdin would never reach end of input.
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path. Status 127 marks a failed exec.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes the ends it does not use. Without closing out[1], the read loop below would
  // never see EOF.
  close(in[0]);
  close(out[1]);
  (void)!write(in[1], stdin_text.data(), stdin_text.size());
  // Closing the write end after the text gives the child end of input right after the password.
  close(in[1]);
  ChildResult r;
  char buf[4096];
  // Reads until EOF, that is, until the child closes its standard output, normally by exiting.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  close(out[0]);
  rusage ru{};
  int st = 0;
  // wait4 reaps this child and returns its own rusage, so maxrss_kib is that child's peak alone,
  // not the peak of this process.
  wait4(pid, &st, 0, &ru);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

// Builds the reference tool's argv from DefaultKDF, so both sides use the same cost. -id selects
// Argon2id; -t, -k and -p take iterations, memory and parallelism as they stand; -l 32 asks for a
// 32-byte hash; -r prints only the raw hash.
std::vector<std::string> argonToolArgs() {
  const auto k = sync::DefaultKDF();
  return {"/usr/bin/argon2", kSalt, "-id", "-t", std::to_string(k.Iterations), "-k", std::to_string(k.Memory), "-p",
          std::to_string(k.Parallelism), "-l", "32", "-r"};
}

// Wall time with a fixed 8 iterations. The name gains the suffixes "iterations:8/real_time", which
// main's summary strings and Collect's real_time test depend on.
void BM_DeriveKeys(benchmark::State& state) {
  for (auto _ : state) {
    auto k = sync::DeriveKeys(kPass, base::AsBytes(std::string_view(kSalt)), sync::DefaultKDF());
    // An errored run is dropped by Collect, so its summary ratio is simply not printed.
    if (!k) state.SkipWithError(k.error().Text().c_str());
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DeriveKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Times the whole child: fork, exec, the derivation and the pipe I/O.
void BM_Argon2Tool(benchmark::State& state) {
  if (access("/usr/bin/argon2", X_OK) != 0) {
    state.SkipWithError("argon2 tool not installed");
    return;
  }
  for (auto _ : state) {
    // The argv is rebuilt on every iteration, inside the timed loop.
    auto r = runChild(argonToolArgs(), kPass);
    if (r.status != 0) state.SkipWithError("argon2 tool failed");
  }
}
BENCHMARK(BM_Argon2Tool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Fixed 32-byte keys are built once on first use, so the Seal, Open and ItemID benchmarks pay no
// key derivation. The raw baselines read the same Enc and ID bytes, so both sides do the same
// cryptographic work.
const sync::Keys& benchKeys() {
  static const sync::Keys k = [] {
    sync::Keys k;
    k.Enc = base::SecretBytes(std::string(32, 'e'));
    k.ID = base::SecretBytes(std::string(32, 'i'));
    return k;
  }();
  return k;
}

// Fills the payload with libsodium random bytes.
base::Bytes payloadOf(size_t n) {
  base::Bytes b(n);
  randombytes_buf(b.data(), b.size());
  return b;
}

// Everything Seal does per call is timed, including drawing the nonce. SetBytesProcessed adds
// Google Benchmark's bytes-per-second column.
void BM_Seal(benchmark::State& state) {
  auto plain = payloadOf(size_t(state.range(0)));
  for (auto _ : state) {
    auto s = benchKeys().Seal(plain);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The output buffer is allocated once, outside the loop, and sized as plaintext plus the 16-byte
// Poly1305 tag. A fresh 24-byte XChaCha nonce is drawn each iteration to match Seal. No associated
// data is passed.
void BM_RawSeal(benchmark::State& state) {
  auto plain = payloadOf(size_t(state.range(0)));
  base::Bytes out(plain.size() + 16);
  uint8_t nonce[24];
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce, benchKeys().Enc.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Seals once outside the loop, then opens the same value repeatedly. The dereference assumes that
// first Seal succeeded.
void BM_Open(benchmark::State& state) {
  auto plain = payloadOf(size_t(state.range(0)));
  auto sealed = *benchKeys().Seal(plain);
  for (auto _ : state) {
    auto o = benchKeys().Open(sealed.Nonce, sealed.Ciphertext);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Decrypts BM_Open's sealed value into a buffer of the plaintext's size. rc is kept alive so the
// call cannot be dropped.
void BM_RawOpen(benchmark::State& state) {
  auto plain = payloadOf(size_t(state.range(0)));
  auto sealed = *benchKeys().Seal(plain);
  base::Bytes out(plain.size());
  for (auto _ : state) {
    unsigned long long len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.Ciphertext.data(),
                                                        sealed.Ciphertext.size(), nullptr, 0, sealed.Nonce.data(),
                                                        benchKeys().Enc.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// ItemID is called with kind "image" and an empty second argument over the random payload.
void BM_ItemID(benchmark::State& state) {
  auto data = payloadOf(size_t(state.range(0)));
  for (auto _ : state) {
    auto id = benchKeys().ItemID("image", "", data);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The HMAC state is built per iteration with init, update and final. The key length of 32 matches
// benchKeys' ID.
void BM_RawHmac(benchmark::State& state) {
  auto data = payloadOf(size_t(state.range(0)));
  uint8_t mac[32];
  for (auto _ : state) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, benchKeys().ID.data(), 32);
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    crypto_auth_hmacsha256_final(&st, mac);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 10 << 20 is 10485760. Both sizes appear in run names such as "BM_Seal/1024" and
// "BM_Seal/10485760", which main's summary looks up by exact string.
constexpr int64_t k1K = 1024, k10M = 10 << 20;
BENCHMARK(BM_Seal)->Arg(k1K)->Arg(k10M);
BENCHMARK(BM_RawSeal)->Arg(k1K)->Arg(k10M);
BENCHMARK(BM_Open)->Arg(k1K)->Arg(k10M);
BENCHMARK(BM_RawOpen)->Arg(k1K)->Arg(k10M);
BENCHMARK(BM_ItemID)->Arg(k1K)->Arg(k10M);
BENCHMARK(BM_RawHmac)->Arg(k1K)->Arg(k10M);

// Keeps each run's time per iteration (ns) for the summary: wall time for the
// derivations (several threads, or a child process), CPU time for the
// single-threaded calls, which is what stays comparable on a busy machine.
class Collect : public benchmark::ConsoleReporter {
 public:
  // Maps a run name to its time per iteration in nanoseconds.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median wins over the single runs.
    for (const auto& r : runs) {
      // Errored and empty runs are left out, so a summary pair that lacks either side prints
      // nothing.
      if (r.error_occurred || r.iterations == 0) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      std::string name = r.run_name.str();
      // Once a name has its median, later single runs are ignored. A median that arrives after the
      // single runs overwrites them through ns[name]. Either order ends with the median.
      if (r.run_type == Run::RT_Iteration && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      // The "real_time" suffix added by UseRealTime selects wall time. For example,
      // BM_DeriveKeys/iterations:8/real_time uses wall time, and BM_Seal/1024 uses CPU time.
      double t = name.find("real_time") != std::string::npos ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      // Adjusted times are per iteration in the run's unit: 3.2 in milliseconds becomes 3.2e6 ns.
      ns[name] = t * unitNs(r.time_unit);
    }
    // Forwards the runs so the usual console table still prints.
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
  // kNanosecond, the default unit of the crypto runs, falls through to a factor of 1.
  static double unitNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

// Prints both times and ours divided by baseline, so above 1 means ours is slower. If either run
// is missing, it prints nothing.
void ratio(const Collect& c, const char* label, const std::string& ours, const std::string& raw) {
  auto a = c.ns.find(ours), b = c.ns.find(raw);
  if (a == c.ns.end() || b == c.ns.end()) return;
  fmt::print("{:<34} ours {:>12.1f} ns  baseline {:>12.1f} ns  ratio {:.3f}\n", label, a->second, b->second,
             a->second / b->second);
}

// Only meaningful for the 10 MiB runs, since it assumes k10M bytes per call. In decimal MB,
// 10485760 bytes is 10.486 MB, so a call of 5e6 ns gives 2097 MB/s. The ratio is ours over
// baseline, so above 1 means ours is faster.
void throughput(const Collect& c, const char* label, const std::string& ours, const std::string& raw) {
  auto a = c.ns.find(ours), b = c.ns.find(raw);
  if (a == c.ns.end() || b == c.ns.end()) return;
  double mb = double(k10M) / 1e6;
  double ta = mb / (a->second / 1e9), tb = mb / (b->second / 1e9);
  fmt::print("{:<34} ours {:>9.1f} MB/s  baseline {:>9.1f} MB/s  throughput ratio {:.3f}\n", label, ta, tb, ta / tb);
}


// Paired measurement: rounds of n calls of ours, then n calls of the baseline,
// on this thread's CPU clock; the median of the per-round ratios. Alternating
// in short rounds cancels the drift of a shared machine's load that separate
// benchmark runs would each see differently.
double threadCpuNs() {
  // Counts CPU time of the calling thread only, so time spent descheduled is excluded.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// All three fields are medians. ratio is the median of the per-round ratios, not ours_ns /
// base_ns.
struct Paired {
  double ours_ns, base_ns, ratio;
};

template <class A, class B>
Paired paired(A&& ours, B&& base, int n, int rounds) {
  std::vector<double> ratios, oursNs, baseNs;
  // Runs one extra round that is discarded as warm-up. With rounds = 31 there are 32 passes, 31
  // kept, and the median is element 15.
  for (int r = 0; r < rounds + 1; ++r) {
    double t0 = threadCpuNs();
    for (int i = 0; i < n; ++i) ours();
    double t1 = threadCpuNs();
    for (int i = 0; i < n; ++i) base();
    double t2 = threadCpuNs();
    if (r == 0) continue;  // warm-up
    oursNs.push_back((t1 - t0) / n);
    baseNs.push_back((t2 - t1) / n);
    // Each ratio comes from two halves of the same round, so load that shifts both halves alike
    // cancels.
    ratios.push_back((t1 - t0) / (t2 - t1));
  }
  // Takes its argument by value and sorts the copy. With an even count it would pick the upper
  // middle element, but callers pass odd round counts.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(oursNs), median(baseNs), median(ratios)};
}

// Monotonic wall clock, used where work spans several threads or a child process that the thread
// CPU clock cannot see.
double wallNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// DeriveKeys and the tool alternately, wall time (both use several threads).
void pairedDerive(int rounds) {
  // Without the tool, no DeriveKeys line is printed.
  if (access("/usr/bin/argon2", X_OK) != 0) return;
  std::vector<double> ratios, ours, tool;
  // The order alternates too, so neither side always runs first.
  for (int r = 0; r < rounds; ++r) {
    double oursNs = 0, toolNs = 0;
    for (int side = 0; side < 2; ++side) {
      double t0 = wallNs();
      // Side 0 runs ours on even rounds. For example, with r = 1, side 0 runs the tool and side 1
      // runs ours.
      if ((side == 0) == (r % 2 == 0)) {
        auto k = sync::DeriveKeys(kPass, base::AsBytes(std::string_view(kSalt)), sync::DefaultKDF());
        // Any failure on either side abandons the whole DeriveKeys line.
        if (!k) return;
        oursNs = wallNs() - t0;
      } else {
        if (runChild(argonToolArgs(), kPass).status != 0) return;
        toolNs = wallNs() - t0;
      }
    }
    ours.push_back(oursNs);
    tool.push_back(toolNs);
    ratios.push_back(oursNs / toolNs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print("DeriveKeys  default  ours {:>8.1f} ms    argon2 tool {:>6.1f} ms  time ratio {:.3f}\n", median(ours) / 1e6,
             median(tool) / 1e6, median(ratios));
}

void pairedSummary() {
  const auto& k = benchKeys();
  fmt::print("\npaired (median of alternating rounds; thread CPU time, wall time for DeriveKeys)\n");
  pairedDerive(9);
  for (size_t size : {size_t(k1K), size_t(k10M)}) {
    const bool big = size > size_t(k1K);
    // Per half-round, 10 MiB uses 2 calls over 15 rounds and 1 KiB uses 2000 calls over 31 rounds,
    // so each half lasts long enough for the thread clock.
    const int n = big ? 2 : 2000, rounds = big ? 15 : 31;
    auto plain = payloadOf(size);
    auto sealed = *k.Seal(plain);
    // Sized for ciphertext, plaintext plus the 16-byte tag; the raw Open also decrypts into it.
    base::Bytes out(size + 16);
    uint8_t nonce[24];
    // For 10 MiB, size / ns * 1e3 gives MB/s: 10485760 bytes in 5e6 ns is 2097 MB/s. The
    // throughput ratio is 1 / time ratio, so above 1 means ours is faster.
    auto report = [&](const char* what, Paired p) {
      if (big) {
        fmt::print("{:<10} {:>8}  ours {:>8.1f} MB/s  raw {:>8.1f} MB/s  throughput ratio {:.3f}\n", what, "10 MiB",
                   double(size) / p.ours_ns * 1e3, double(size) / p.base_ns * 1e3, 1.0 / p.ratio);
      } else {
        fmt::print("{:<10} {:>8}  ours {:>8.0f} ns    raw {:>8.0f} ns    time ratio {:.3f}\n", what, "1 KiB", p.ours_ns,
                   p.base_ns, p.ratio);
      }
    };
    // The baseline mirrors BM_RawSeal, with a new nonce on each call.
    report("Seal", paired([&] { benchmark::DoNotOptimize(k.Seal(plain)); },
                          [&] {
                            randombytes_buf(nonce, sizeof nonce);
                            unsigned long long len = 0;
                            crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                                                       nullptr, 0, nullptr, nonce, k.Enc.data());
                            benchmark::DoNotOptimize(out.data());
                          },
                          n, rounds));
    report("Open", paired([&] { benchmark::DoNotOptimize(k.Open(sealed.Nonce, sealed.Ciphertext)); },
                          [&] {
                            unsigned long long len = 0;
                            benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
                                out.data(), &len, nullptr, sealed.Ciphertext.data(), sealed.Ciphertext.size(), nullptr,
                                0, sealed.Nonce.data(), k.Enc.data()));
                          },
                          n, rounds));
    report("ItemID", paired([&] { benchmark::DoNotOptimize(k.ItemID("image", "", plain)); },
                            [&] {
                              uint8_t mac[32];
                              crypto_auth_hmacsha256_state st;
                              crypto_auth_hmacsha256_init(&st, k.ID.data(), 32);
                              crypto_auth_hmacsha256_update(&st, plain.data(), plain.size());
                              crypto_auth_hmacsha256_final(&st, mac);
                              benchmark::DoNotOptimize(mac);
                            },
                            n, rounds));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before any randombytes or cipher call, including in child mode,
  // which also derives keys.
  if (sodium_init() < 0) return 1;
  // Child mode reports RSS before and after one derivation and runs no benchmarks, so its peak
  // covers only start-up plus that derivation.
  if (argc == 2 && std::strcmp(argv[1], "--derive-child") == 0) {
    long base = maxRssKiB();
    auto k = sync::DeriveKeys(kPass, base::AsBytes(std::string_view(kSalt)), sync::DefaultKDF());
    if (!k) return 1;
    std::printf("%ld %ld\n", base, maxRssKiB());
    return 0;
  }
  // Consumes the --benchmark_* flags before the runs.
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  fmt::print("\nsummary\n");
  // These strings must match Google Benchmark's generated names exactly, including the iterations
  // and real_time suffixes.
  ratio(rep, "DeriveKeys vs argon2 tool (time)", "BM_DeriveKeys/iterations:8/real_time",
        "BM_Argon2Tool/iterations:8/real_time");
  ratio(rep, "Seal 1 KiB vs raw", "BM_Seal/1024", "BM_RawSeal/1024");
  ratio(rep, "Open 1 KiB vs raw", "BM_Open/1024", "BM_RawOpen/1024");
  throughput(rep, "Seal 10 MiB vs raw", "BM_Seal/10485760", "BM_RawSeal/10485760");
  throughput(rep, "Open 10 MiB vs raw", "BM_Open/10485760", "BM_RawOpen/10485760");
  ratio(rep, "ItemID 1 KiB vs raw HMAC", "BM_ItemID/1024", "BM_RawHmac/1024");
  throughput(rep, "ItemID 10 MiB vs raw HMAC", "BM_ItemID/10485760", "BM_RawHmac/10485760");

  pairedSummary();

  // Peak memory: a fresh process doing one derivation, ours and the tool's.
  auto ours = runChild({selfExe(), "--derive-child"}, "");
  long base = 0, peak = 0;
  // The peak is printed as a multiple of 65536 KiB (64 MiB): for example, 70000 KiB is 68.4 MiB,
  // or 1.068 x.
  if (ours.status == 0 && std::sscanf(ours.out.c_str(), "%ld %ld", &base, &peak) == 2) {
    fmt::print("DeriveKeys peak RSS                {:.1f} MiB (= {:.3f} x 64 MiB; {:.1f} MiB before deriving)\n",
               peak / 1024.0, peak / 65536.0, base / 1024.0);
  }
  if (access("/usr/bin/argon2", X_OK) == 0) {
    auto tool = runChild(argonToolArgs(), kPass);
    fmt::print("argon2 tool peak RSS               {:.1f} MiB (= {:.3f} x 64 MiB)\n", tool.maxrss_kib / 1024.0,
               tool.maxrss_kib / 65536.0);
    // This ratio uses the wait4-reported peaks of both whole processes, not the child's
    // self-reported figures.
    if (ours.maxrss_kib > 0) {
      fmt::print("peak RSS ratio (whole processes)   {:.3f}\n", double(ours.maxrss_kib) / double(tool.maxrss_kib));
    }
  }
  return 0;
}
