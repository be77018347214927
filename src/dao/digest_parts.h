// What the two digests of src/dao share (content_digest.cpp, the content passed once;
// rows_digests.cpp, the rows of a database): the BLAKE2b-256 digest taken in parts, and
// its writing as hex digits. The data layer's own: nothing outside src/dao includes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sodium.h>

namespace dao::detail {

// The size of a part a digest reads at a time.
inline constexpr std::size_t kPartSize = 1 << 20;
inline constexpr std::size_t kDigestSize = 32;
using PartDigest = std::array<unsigned char, kDigestSize>;

inline std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += hex[bytes[i] >> 4], text += hex[bytes[i] & 15];
  return text;
}

// A BLAKE2b-256 digest taken as its parts are given.
class Blake {
 public:
  Blake() {
    if (sodium_init() < 0) {
      // The library's fastest hashing is chosen there; the hash works without it all the same.
    }
    crypto_generichash_init(&state_, nullptr, 0, kDigestSize);
  }
  void add(const void* data, std::size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  void add(char tag, std::uint64_t n) {
    unsigned char bytes[9] = {static_cast<unsigned char>(tag)};
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<unsigned char>(n >> (8 * i));
    add(bytes, sizeof bytes);
  }
  // Text or bytes, led by a tag and their length, so that no two lists of them run together.
  void add(char tag, const std::string& text) {
    add(tag, static_cast<std::uint64_t>(text.size()));
    add(text.data(), text.size());
  }
  PartDigest finish() {
    PartDigest d;
    crypto_generichash_final(&state_, d.data(), d.size());
    return d;
  }

 private:
  crypto_generichash_state state_;
};

}  // namespace dao::detail
