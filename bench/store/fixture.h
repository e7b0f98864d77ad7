// Builds big history databases for benchmarks: the schema comes from
// Store::Open, the rows from one bulk transaction through the raw sqlite3 API.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corvane::store::bench {

// Words planted in the generated texts, for search benchmarks.
inline constexpr const char* kCommonWord = "lorem";      // in about 90% of the entries
inline constexpr const char* kRareWord = "zanzibar";     // in one entry of 20,000
inline constexpr const char* kAbsentWord = "qwxzjvkq";   // in none

// Creates (or replaces) path with n text entries of 40–120 bytes, newest last,
// one pinned entry per 50,000 and one note per 70,000. Times start at
// startMs and step by 1000 ms.
base::Status FillHistory(const std::string& path, int64_t n, int64_t startMs = 1'600'000'000'000);

}  // namespace corvane::store::bench
