// Key material and tokens. The bytes are wiped when released and a SecretBytes
// has no stream or format operator, so it cannot end up in a log by accident.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::base {

void SecureWipe(void* p, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> data) : b_(data.begin(), data.end()) {}
  explicit SecretBytes(std::string_view data)
      : b_(reinterpret_cast<const uint8_t*>(data.data()), reinterpret_cast<const uint8_t*>(data.data()) + data.size()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> span() const { return b_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
  bool operator==(const SecretBytes& o) const;

 private:
  void wipe() {
    if (!b_.empty()) SecureWipe(b_.data(), b_.size());
  }
  std::vector<uint8_t> b_;
};

}  // namespace corvane::base
