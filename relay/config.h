// Configuration of corvane-relay: command-line flags, each also readable from
// the environment as CORVANE_RELAY_<FLAG> (upper case, "-" as "_"). A flag on
// the command line wins over the environment. Durations are written as a
// number with a unit: "500ms", "30s", "15m", "24h", "90d".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane::relay {

using Millis = std::chrono::milliseconds;

struct Config {
  std::string Listen = "127.0.0.1:8787";  // host:port; port 0 picks a free one
  std::string DataDir;                    // database, server secret and blobs
  std::string PublicURL;                  // base of signed blob addresses; "" = derived from Listen
  int64_t MaxItemBytes = 26214400;        // reported by /v1/limits
  bool Blobs = true;                      // images and file lists accepted at all
  std::string TLSCert, TLSKey;            // PEM files; both or neither
  base::LogLevel LogLevel = base::LogLevel::Info;
  int Threads = 0;  // I/O threads; 0 = number of cores (at least 2)

  Millis TokenTTL = std::chrono::hours(24 * 90);  // renewed on use
  int MaxTokensPerAccount = 100;                   // oldest are revoked beyond this
  Millis SignedURLTTL = std::chrono::minutes(10);  // at most 15 minutes
  Millis BlobGrace = std::chrono::hours(24);       // unreferenced blobs live this long
  Millis GCInterval = std::chrono::hours(1);

  int WSPerAccount = 32;
  int WSPerAddress = 128;
  Millis WSPing = std::chrono::seconds(30);

  Millis HeaderTimeout = std::chrono::seconds(10);  // request line and headers
  Millis IdleTimeout = std::chrono::seconds(60);    // keep-alive wait for the next request
  int64_t MinBodyRate = 65536;                      // bytes/s a body upload must sustain

  Millis AuthWindow = std::chrono::minutes(15);  // window of the failure counters
  int AuthFailuresPerEmail = 10;                 // then 429 for that e-mail
  int AuthFailuresPerAddress = 30;               // then 429 for that address
  int AuthRequestsPerMinute = 60;                // auth requests per address (sign-ins need 2)
  Millis AuthSlowdown = std::chrono::milliseconds(250);  // added per earlier failure, up to 5 s
  int PushesPerMinute = 600;                     // per account; beyond it 503

  // Largest accepted ciphertext of one inline record and largest blob, derived
  // from MaxItemBytes (Base64 and JSON escaping inflate the content).
  int64_t MaxCiphertextBytes() const;
  int64_t MaxBlobBytes() const;
  // Body cap of PUT /v1/items.
  int64_t MaxItemsBodyBytes() const;
};

// Parses args (without the program name). Errors name the flag:
// "--max-item-bytes: not a number: x". help is set when --help or -h is given.
base::Result<Config> ParseConfig(const std::vector<std::string>& args, const base::Env& env, bool* help = nullptr);

std::string Usage();

// "90d", "15m", "30s", "500ms", "2h" (a bare number is seconds).
base::Result<Millis> ParseDuration(std::string_view s);

// $XDG_DATA_HOME (or ~/.local/share) + "/corvane-relay".
std::string DefaultDataDir(const base::Env& env);

}  // namespace corvane::relay
