// Relay server benchmarks on loopback (see README.md). Starts corvane-relay as
// a child process with a temporary data directory and reports:
//   push   - 10k text records pushed (batches of 100) and pulled (pages of 200),
//            records/s, and the request rate of pulls against /healthz with the
//            same single-connection loop;
//   ws     - 1000 idle WebSockets of 100 accounts: server memory per connection,
//            push -> "changed" latency p50/p99;
//   blobs  - 1 GiB of blobs uploaded: the server's peak resident memory.
// Usage: relay_bench [push|ws|blobs|all] [path/to/corvane-relay]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/context.h"
#include "sync/relay_client.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Elapsed seconds on the steady clock, as a double.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs one relay process for the lifetime of the object. The constructor creates a data directory,
// forks and execs the binary with its stderr sent into a pipe, and blocks until the log shows the
// listening URL. The destructor sends SIGTERM, reaps the process, joins the log-draining thread
// and deletes the directory.
class Server {
 public:
  Server(const std::string& bin, std::vector<std::string> extra) {
    // The directory is named for this process id. Each benchmark builds its own Server in turn,
    // and each destructor removes the directory, so the push, ws and blobs runs reuse the same
    // path.
    dir_ = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    // Port 0 lets the OS choose a free port, which is why the URL has to be read back from the
    // log. The limit flags are set very high so the runs are not throttled.
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--data", dir_.string(), "--log-level", "info",
                                     "--pushes-per-minute", "10000000", "--auth-requests-per-minute", "1000000",
                                     "--ws-per-address", "100000", "--ws-per-account", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    // In the child, stderr becomes the pipe's write end and the read end is closed. If execv
    // fails, the child exits with 127 through _exit, which skips the parent's destructors.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      // These are pointers into the strings of args, which stay valid in the child's copy of
      // memory until exec replaces it.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string err;
    char buf[4096];
    while (url_.empty()) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // End of file or a read error before a URL appears means the server exited or never logged
      // one; the log gathered so far is printed.
      if (n <= 0) {
        std::fprintf(stderr, "server did not start: %s\n", err.c_str());
        std::exit(1);
      }
      err.append(buf, static_cast<size_t>(n));
      auto p = err.find("url=");
      if (p != std::string::npos && err.find(' ', p) != std::string::npos)
        url_ = err.substr(p + 4, err.find(' ', p) - p - 4);
    }
    // Keep draining the server's log so it never blocks on a full pipe.
    drain_ = std::thread([fd = fds[0]] {
      char b[4096];
      while (::read(fd, b, sizeof b) > 0) {
      }
      ::close(fd);
    });
  }
  // After the process is reaped, its end of the pipe is closed, so the drain thread's read returns
  // 0 and join can finish.
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    drain_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& url() const { return url_; }
  // VmRSS / VmHWM of the server in KiB.
  long memKiB(const char* field) const {
    // Finds the line that starts with field in /proc/<pid>/status and parses the number after it;
    // std::stol skips the leading spaces and stops before the " kB" suffix. Returns -1 when no
    // line matches.
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
  }
  std::filesystem::path dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::thread drain_;
};

// Registers a new account with fixed byte-filled values and returns the client, whose Token later
// requests reuse. A failed registration ends the program.
std::unique_ptr<sync::RelayClient> account(const std::string& url, const std::string& email) {
  auto c = sync::NewRelayClient(url, "");
  auto s = c->Register(base::Context::Background(), email, base::Bytes(32, 1), base::Bytes(16, 2),
                       wire::KDF{"argon2id", 64, 1, 1}, base::Bytes(63, 3), "bench");
  if (!s) {
    std::fprintf(stderr, "register: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  return c;
}

// The ID is n written as 64 hex digits, so every n gives a distinct ID; for example, n = 255 gives
// 62 zeros followed by "ff". UpdatedAt grows with n.
wire::Record textRecord(int n) {
  wire::Record r;
  r.ID = fmt::format("{:064x}", n);
  r.UpdatedAt = 1'700'000'000'000 + n;
  r.DeviceID = "bench-device";
  r.Nonce = base::Bytes(24, 1);
  r.Ciphertext = base::Bytes(200, static_cast<uint8_t>(n));  // a short sealed text entry
  return r;
}

// A curl write callback that accepts every byte and keeps none. Returning s * n tells curl that
// all the data was handled.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

// Requests per second of GET url on one keep-alive connection for the given time.
double rate(const std::string& url, const std::string& token, std::chrono::seconds span) {
  // Repeats GET requests on one easy handle, which curl keeps alive between calls, until span has
  // passed or a request fails. The rate divides by the real elapsed time, so a last request that
  // ran past span still counts.
  CURL* h = curl_easy_init();
  curl_slist* hs = nullptr;
  if (!token.empty()) hs = curl_slist_append(hs, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  // An empty proxy string turns off any proxy set in the environment, so requests go straight to
  // loopback.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  int n = 0;
  auto start = Clock::now();
  while (Clock::now() - start < span) {
    if (curl_easy_perform(h) != CURLE_OK) break;
    n++;
  }
  double r = n / secondsSince(start);
  // The header list is freed only after the handle is done with it.
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

// Pushes 10,000 records in 100 batches of 100. It then reads them back with Pull, starting from an
// empty cursor and following each returned cursor until More is false, and times both phases.
// Finally it compares raw GET rates.
void benchPush(const std::string& bin) {
  Server srv(bin, {});
  auto c = account(srv.url(), "push@bench");
  constexpr int kRecords = 10000;
  auto start = Clock::now();
  for (int b = 0; b < kRecords / 100; b++) {
    std::vector<wire::Record> batch;
    for (int i = 0; i < 100; i++) batch.push_back(textRecord(b * 100 + i));
    if (auto st = c->Push(base::Context::Background(), batch); !st) {
      std::fprintf(stderr, "push: %s\n", st.error().Text().c_str());
      std::exit(1);
    }
  }
  double push_s = secondsSince(start);
  start = Clock::now();
  std::string cursor;
  size_t got = 0;
  // got counts the records actually returned, which is what the pull rate uses, rather than
  // kRecords.
  for (;;) {
    auto p = c->Pull(base::Context::Background(), cursor);
    if (!p) {
      std::fprintf(stderr, "pull: %s\n", p.error().Text().c_str());
      std::exit(1);
    }
    got += p->Records.size();
    cursor = p->Cursor;
    if (!p->More) break;
  }
  double pull_s = secondsSince(start);
  std::printf("push: %d records in %.2f s = %.0f records/s (batches of 100)\n", kRecords, push_s, kRecords / push_s);
  std::printf("pull: %zu records in %.2f s = %.0f records/s (pages of 200)\n", got, pull_s, got / pull_s);

  // Three 3-second loops, each on a new connection: /healthz as the baseline, a pull from the
  // final cursor that has nothing new to return, and a full first page from since=0. Each rate is
  // printed as a multiple of the healthz rate.
  double health = rate(srv.url() + "/healthz", "", 3s);
  double pull_empty = rate(srv.url() + "/v1/items?since=" + cursor + "&limit=200", c->Token, 3s);
  double pull_page = rate(srv.url() + "/v1/items?since=0&limit=200", c->Token, 3s);
  std::printf("rate, one keep-alive connection: /healthz %.0f req/s; pull (nothing new) %.0f req/s = %.2f x healthz; "
              "pull (page of 200) %.0f req/s = %.2f x healthz\n",
              health, pull_empty, pull_empty / health, pull_page, pull_page / health);
  // VmHWM is the peak resident memory since the server started.
  std::printf("server peak RSS: %ld KiB\n", srv.memKiB("VmHWM:"));
}

// Opens 10 WebSockets for each of 100 accounts and measures how much the server's RSS grows for
// them. It then times how long each push takes to arrive as a message on every socket of the
// pushing account.
void benchWebSockets(const std::string& bin) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  constexpr int kAccounts = 100, kPerAccount = 10, kPushes = 300;
  Server srv(bin, {});
  std::vector<std::unique_ptr<sync::RelayClient>> accounts;
  for (int a = 0; a < kAccounts; a++) accounts.push_back(account(srv.url(), fmt::format("ws{}@bench", a)));
  std::string hostport = srv.url().substr(7);
  auto colon = hostport.rfind(':');
  asio::ip::tcp::endpoint ep(asio::ip::make_address(hostport.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1))));

  // account is the index into accounts whose token this socket uses.
  struct Sock {
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buf;
    int account = 0;
  };
  asio::io_context ioc;
  std::vector<Sock> socks(kAccounts * kPerAccount);
  std::mutex mu;
  // last and counts are indexed like socks and guarded by mu, because the io thread writes them
  // and the main thread reads them.
  std::vector<Clock::time_point> last(socks.size());
  std::vector<int> counts(socks.size(), 0);
  std::atomic<int> hellos{0};
  // Starts one async read on socket i. The handler stamps the arrival time, bumps the message
  // count, counts the first message as that socket's hello, and queues the next read. An error
  // ends the chain for that socket, which is how closing the sockets at the end lets ioc.run
  // return.
  std::function<void(size_t)> readNext = [&](size_t i) {
    socks[i].buf.clear();
    socks[i].ws->async_read(socks[i].buf, [&, i](beast::error_code ec, size_t) {
      if (ec) return;
      {
        std::lock_guard lk(mu);
        last[i] = Clock::now();
        if (counts[i]++ == 0) hellos++;
      }
      readNext(i);
    });
  };
  // The first reading is taken before any WebSocket is opened.
  long rss_before = srv.memKiB("VmRSS:");
  for (size_t i = 0; i < socks.size(); i++) {
    socks[i].account = static_cast<int>(i % kAccounts);
    socks[i].ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    // Connect and handshake block on the main thread. The reads queued by readNext only start
    // running once the io thread calls ioc.run.
    beast::get_lowest_layer(*socks[i].ws).connect(ep);
    std::string token = accounts[socks[i].account]->Token;
    socks[i].ws->set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token); }));
    socks[i].ws->handshake(hostport, "/v1/ws");
    readNext(i);
  }
  // ioc.run returns only when no work is left, which happens after every read chain has ended.
  std::thread io([&] { ioc.run(); });
  while (hellos < static_cast<int>(socks.size())) std::this_thread::sleep_for(10ms);
  // Waits 500 ms after the last hello before taking the second RSS reading.
  std::this_thread::sleep_for(500ms);
  long rss_after = srv.memKiB("VmRSS:");
  std::printf("websockets: %zu idle connections of %d accounts: server RSS %ld -> %ld KiB = %.1f KiB per connection\n",
              socks.size(), kAccounts, rss_before, rss_after, double(rss_after - rss_before) / socks.size());

  std::vector<double> lat_ms;
  for (int p = 0; p < kPushes; p++) {
    // Pushes rotate through the accounts, so 300 pushes give three per account.
    int a = p % kAccounts;
    // Socket i belongs to account i % 100, so account a owns sockets a, a+100, ..., a+900. Their
    // counts are saved before the push.
    std::vector<int> before;
    {
      std::lock_guard lk(mu);
      for (size_t i = a; i < socks.size(); i += kAccounts) before.push_back(counts[i]);
    }
    auto t0 = Clock::now();
    // A failed push exits with status 1 and no message.
    if (!accounts[a]->Push(base::Context::Background(), {textRecord(p)})) std::exit(1);
    for (;;) {
      bool all = true;
      {
        std::lock_guard lk(mu);
        size_t k = 0;
        // Polls every 100 µs until each of the account's 10 sockets has a count above its saved
        // value. Then one sample is taken per socket from its last arrival time, which is the
        // latest message if more than one arrived.
        for (size_t i = a; i < socks.size(); i += kAccounts, k++) all = all && counts[i] > before[k];
        if (all) {
          for (size_t i = a; i < socks.size(); i += kAccounts)
            lat_ms.push_back(std::chrono::duration<double, std::milli>(last[i] - t0).count());
        }
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // 300 pushes times 10 sockets gives 3000 samples; after sorting, p50 is index 1500 and p99 is
  // index 2970.
  std::sort(lat_ms.begin(), lat_ms.end());
  std::printf("push -> \"changed\" on each of the account's %d sockets (%zu samples): p50 %.2f ms, p99 %.2f ms "
              "(measured from before the push request, so it includes the push round trip)\n",
              kPerAccount, lat_ms.size(), lat_ms[lat_ms.size() / 2], lat_ms[lat_ms.size() * 99 / 100]);
  // Closing the TCP sockets makes every pending read fail, which ends each read chain so io.join
  // can return.
  for (auto& s : socks) {
    beast::error_code ec;
    beast::get_lowest_layer(*s.ws).socket().close(ec);
  }
  io.join();
}

// Uploads 40 blobs of 25 MiB one after another, 1000 MiB in all, and compares the server's VmHWM
// before and after.
void benchBlobs(const std::string& bin) {
  Server srv(bin, {});
  auto c = account(srv.url(), "blobs@bench");
  constexpr int kBlobs = 40;
  base::Bytes blob(25 * 1048576);
  // A deterministic byte pattern that varies along the buffer.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<uint8_t>(i * 31 + i / 4093);
  long before = srv.memKiB("VmHWM:");
  auto start = Clock::now();
  for (int i = 0; i < kBlobs; i++) {
    // Changing the first byte for each upload makes every blob's content different; blob 3 starts
    // with byte 3.
    blob[0] = static_cast<uint8_t>(i);
    auto k = c->PutBlob(base::Context::Background(), blob);
    if (!k) {
      std::fprintf(stderr, "put blob: %s\n", k.error().Text().c_str());
      std::exit(1);
    }
  }
  double s = secondsSince(start);
  double mib = kBlobs * 25.0;
  std::printf("blobs: %.0f MiB uploaded in %.2f s = %.0f MiB/s; server peak RSS %ld KiB before, %ld KiB after\n", mib,
              s, mib / s, before, srv.memKiB("VmHWM:"));
}

}  // namespace

// Runs all three benchmarks by default, against a corvane-relay binary next to this executable.
// curl's global state is set up once, before any handle exists. The open-file soft limit is raised
// to the hard limit, because the ws run holds 1000 client sockets at once.
int main(int argc, char** argv) {
  std::string part = argc > 1 ? argv[1] : "all";
  std::string bin = argc > 2 ? argv[2] : (std::filesystem::path(argv[0]).parent_path() / "corvane-relay").string();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (part == "push" || part == "all") benchPush(bin);
  if (part == "ws" || part == "all") benchWebSockets(bin);
  if (part == "blobs" || part == "all") benchBlobs(bin);
  return 0;
}
