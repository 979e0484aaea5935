// Synthetic game content for the benchmarks: text-like bytes that compress about as well as
// typical game data (roughly 3:1 with zstd at level 3), reproducible from a seed, and never
// repeating at chunk granularity so that deduplication cannot flatter a measurement.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace quarnelith::bench {

class ContentGenerator {
 public:
  explicit ContentGenerator(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {
    for (auto& word : words_) {
      const std::size_t length = 2 + next() % 9;
      word.length = static_cast<std::uint8_t>(length);
      for (std::size_t i = 0; i < length; ++i) word.text[i] = static_cast<char>('a' + next() % 26);
      word.text[length] = ' ';
    }
  }

  // Fills `out` with words, with a random number every few words to keep long runs unique.
  void fill(char* out, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
      const std::uint64_t r = next();
      if ((r & 7) == 0) {
        char digits[24];
        const int n = format_number(digits, (r >> 8) % 1000000);
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), size - at);
        std::memcpy(out + at, digits, take);
        at += take;
        continue;
      }
      const Word& word = words_[(r >> 8) % words_.size()];
      const std::size_t take = std::min<std::size_t>(word.length + 1u, size - at);
      std::memcpy(out + at, word.text, take);
      at += take;
    }
  }

  std::string bytes(std::size_t size) {
    std::string out(size, '\0');
    fill(out.data(), size);
    return out;
  }

  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  struct Word {
    char text[12];
    std::uint8_t length;
  };

  static int format_number(char* out, std::uint64_t value) {
    char reversed[24];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    out[n] = '\n';
    return n + 1;
  }

  std::uint64_t state_;
  std::array<Word, 4096> words_{};
};

}  // namespace quarnelith::bench
