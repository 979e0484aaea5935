#include "quarnelith/util.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <openssl/evp.h>
#include <uuid/uuid.h>

namespace quarnelith::util {

void prefault(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes < kPrefaultFrom) return;
  // Only the whole pages inside the buffer: the pages it shares with its neighbours are theirs.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (begin >= end) return;
#ifdef MADV_HUGEPAGE
  // Where the system gives huge pages on request, the 2 MiB stretches inside the buffer are
  // backed by one page each: a few steps of the kernel instead of 512 per stretch.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t huge_begin = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t huge_end = end & ~(kHuge - 1);
  if (huge_begin < huge_end) (void)::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
#endif
  // A kernel without it refuses the advice, and the pages come one fault at a time as before.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

namespace {

// ---- RFC 3339 ---------------------------------------------------------------------------------

// A cursor over the text; every reader consumes exactly what it matched or reports failure.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Exactly `count` ASCII digits as a number.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Either of two spellings of one character ("T"/"t", "Z"/"z").
  bool consume_either(char a, char b) { return consume(a) || consume(b); }

  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[pos_];
  }

  // "." followed by one or more digits, as nanoseconds; digits past the ninth are dropped
  // (truncation), as any number of them is allowed.
  std::optional<std::int64_t> fraction_ns() {
    if (!consume('.')) return 0;
    std::int64_t ns = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) ns = ns * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) ns *= 10;
    return ns;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

struct DateTime {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
  int offset_minutes;  // east of UTC
};

std::optional<DateTime> parse_date_time(std::string_view text) {
  Cursor in(text);
  DateTime dt;
  auto year = in.digits(4);
  if (!year || !in.consume('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.consume('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!in.consume_either('T', 't')) return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.consume(':')) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || *minute > 59 || !in.consume(':')) return std::nullopt;
  // 60 is the leap second the grammar allows in any minute (its UTC placement depends on the
  // offset); it counts as the first second of the next minute.
  auto second = in.digits(2);
  if (!second || *second > 60) return std::nullopt;
  auto nanos = in.fraction_ns();
  if (!nanos) return std::nullopt;
  dt = {*year, *month, *day, *hour, *minute, *second, *nanos, 0};

  if (in.consume_either('Z', 'z')) {
    dt.offset_minutes = 0;
  } else {
    auto sign = in.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    in.consume(*sign);
    auto off_hour = in.digits(2);
    if (!off_hour || *off_hour > 23 || !in.consume(':')) return std::nullopt;
    auto off_minute = in.digits(2);
    if (!off_minute || *off_minute > 59) return std::nullopt;
    const int offset = *off_hour * 60 + *off_minute;
    dt.offset_minutes = *sign == '-' ? -offset : offset;
  }
  if (!in.at_end()) return std::nullopt;
  return dt;
}

// ---- SHA-256 ----------------------------------------------------------------------------------

// Fetched once: an implicit fetch on every digest initialisation is measurable on small inputs.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Counted in 400-year eras of 146097 days from 0000-03-01, with March as the first month so
// that a leap day ends its year; 719468 is the day of 1970-01-01 in that count.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<std::int64_t> rfc3339_to_ms(std::string_view text) {
  auto dt = parse_date_time(text);
  if (!dt) return std::nullopt;
  const std::int64_t days = days_from_civil(dt->year, dt->month, dt->day);
  const std::int64_t seconds = days * 86400 + dt->hour * 3600 + dt->minute * 60 + dt->second -
                               static_cast<std::int64_t>(dt->offset_minutes) * 60;
  // The nanosecond total (seconds * 1e9 + nanos) exceeds 64 bits for years 0000..9999, so the
  // division is done in parts. Before the epoch the total is negative and truncating toward zero
  // rounds up past any sub-millisecond remainder.
  std::int64_t ms = seconds * 1000 + dt->nanos / 1'000'000;
  if (seconds < 0 && dt->nanos % 1'000'000 != 0) ms += 1;
  return ms;
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  reset();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx(context_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size());
}

void Sha256Hasher::update(std::string_view bytes) { EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()); }

Sha256 Sha256Hasher::finish() {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx(context_), digest.data(), &length);
  reset();
  return digest;
}

void Sha256Hasher::reset() { EVP_DigestInit_ex(ctx(context_), sha256_md(), nullptr); }

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  thread_local Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

namespace {

#ifdef __SSE2__
// Sixteen hex digits as eight bytes in the low half of the result; false when one of them is not
// 0-9 or a-f. Digests are read by the hundred thousand: a byte at a time costs more than the rest
// of their reading.
bool hex16(const char* text, __m128i& bytes) {
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const __m128i letter = _mm_sub_epi8(chars, _mm_set1_epi8('a'));
  // Unsigned: digit <= 9, letter <= 5.
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
  if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
  const __m128i nibbles =
      _mm_or_si128(_mm_and_si128(is_digit, digit), _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  // Each 16-bit lane holds a byte's high nibble in its low byte and its low nibble above it.
  const __m128i high = _mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4);
  const __m128i low = _mm_srli_epi16(nibbles, 8);
  bytes = _mm_or_si128(high, low);
  return true;
}
#else
// Nibble values of 0-9 and a-f; 0x10 marks every other byte. A lookup instead of range tests:
// random hex digits defeat the branch predictor, and a large manifest holds ~50,000 digests.
constexpr std::array<std::uint8_t, 256> kHexNibble = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0x10);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();
#endif

// The 32 bytes that 64 hex digits stand for; false when a character is not 0-9 or a-f.
bool decode_sha256_hex(const char* text, std::array<std::uint8_t, 32>& out) {
#ifdef __SSE2__
  __m128i a, b, c, d;
  if (!hex16(text, a) || !hex16(text + 16, b) || !hex16(text + 32, c) || !hex16(text + 48, d)) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_packus_epi16(a, b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16), _mm_packus_epi16(c, d));
  return true;
#else
  unsigned invalid = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned high = kHexNibble[static_cast<unsigned char>(text[2 * i])];
    const unsigned low = kHexNibble[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= high | low;
    out[i] = static_cast<std::uint8_t>((high << 4) | (low & 0x0f));
  }
  return (invalid & 0x10) == 0;
#endif
}

}  // namespace

std::optional<Sha256> parse_sha256_hex(std::string_view text) {
  Sha256 digest{};
  if (text.size() != 64 || !decode_sha256_hex(text.data(), digest)) return std::nullopt;
  return digest;
}

std::string random_uuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

}  // namespace quarnelith::util
