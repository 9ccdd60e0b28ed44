#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kovra::core {
namespace {

// True when the 16 bytes at p are all ASCII: two word loads instead of sixteen byte tests.
inline bool ascii_block(const unsigned char* p) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080ULL) == 0;
}

// utf8_sequence_length over raw bytes, inlined into the validating loops below so that a
// multi-byte character costs no call.
inline std::size_t sequence_length_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const auto b = [&](std::size_t k) { return s[k]; };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// The valid prefix by the byte-wise rules, from `i`, which must start a character.
std::size_t scalar_valid_prefix(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i < n) {
    while (i + 16 <= n && ascii_block(s + i)) i += 16;
    if (i == n) break;
    const std::size_t length = sequence_length_at(s, n, i);
    if (length == 0) return i;
    i += length;
  }
  return n;
}

#if defined(__x86_64__)

// Blocks of 16 bytes are checked with three nibble lookups (the method of Keiser and Lemire,
// "Validating UTF-8 in less than one instruction per byte", 2021): every byte is judged against the
// three bytes before it, with no branch per character, so text in Thai, three bytes a character, is
// checked almost as fast as ASCII.

// Bits of the fault classes, as the tables combine them.
constexpr std::uint8_t kTooShort = 1 << 0;  // a lead byte or ASCII followed by a lead byte
constexpr std::uint8_t kTooLong = 1 << 1;   // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;  // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;

// clang-format off
// By the high nibble of the byte before.
alignas(16) constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
// By the low nibble of the byte before.
alignas(16) constexpr std::uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge};
// By the high nibble of the byte itself.
alignas(16) constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};
// clang-format on

// The faults of one block against the block before it: zero when there are none.
__attribute__((target("ssse3"))) inline __m128i block_faults(__m128i input, __m128i previous) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  const auto table = [](const std::uint8_t* t) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
  };
  const __m128i classes = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(table(kFirstHigh), _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                    _mm_shuffle_epi8(table(kFirstLow), _mm_and_si128(prev1, nibble))),
      _mm_shuffle_epi8(table(kSecondHigh), _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
  // The third and fourth bytes of a sequence are continuations after a continuation: the lead two or
  // three bytes back says whether they must be.
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                                 _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)))),
                    _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, classes);
}

inline bool any_bits(__m128i v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
}

// Returns the start of the checked bytes in which a fault showed, or where the whole blocks end; the
// byte-wise rules take over from the last character start a block before that.
__attribute__((target("ssse3"))) std::size_t blocks_without_fault(const unsigned char* s, std::size_t n) {
  __m128i previous = _mm_setzero_si128();
  std::size_t i = 0;
  // Four blocks at a time, with one branch for them all: 64 bytes of ASCII after a block that ends
  // no sequence are skipped at once; anything else is checked without a branch per block.
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    const bool ascii = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0;
    if (!ascii || _mm_movemask_epi8(previous) != 0) {
      const __m128i faults = _mm_or_si128(_mm_or_si128(block_faults(a, previous), block_faults(b, a)),
                                          _mm_or_si128(block_faults(c, b), block_faults(d, c)));
      if (any_bits(faults)) return i;
    }
    previous = d;
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (any_bits(block_faults(input, previous))) return i;
    previous = input;
  }
  return i;
}

bool has_ssse3() {
  static const bool supported = [] {
    __builtin_cpu_init();  // may run before the constructors that would otherwise do this
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return supported;
}

#endif

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  return sequence_length_at(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i);
}

std::size_t utf8_valid_prefix_length(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t from = 0;
#if defined(__x86_64__)
  if (n >= 32 && has_ssse3()) {
    // Blocks are checked to the first fault or the last whole block; the byte-wise rules find the
    // exact end from a character start a block before that (a fault is judged against up to three
    // bytes before the block it shows in), and check the cut-off rest.
    const std::size_t clean = blocks_without_fault(s, n);
    from = clean >= 16 ? clean - 16 : 0;
    for (int back = 0; back < 3 && from > 0 && (s[from] & 0xC0) == 0x80; ++back) --from;
  }
#endif
  return scalar_valid_prefix(s, n, from);
}

std::size_t utf8_invalid_prefix_length(std::string_view text, std::size_t i, bool* runs_to_end) {
  if (runs_to_end != nullptr) *runs_to_end = false;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < text.size(); ++k) {
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  if (runs_to_end != nullptr) *runs_to_end = i + k == text.size();
  return k;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix_length(bytes) == bytes.size(); }

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string utf8_decode_lossy(std::string_view bytes, std::size_t* replacements) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++count;
      i += utf8_invalid_prefix_length(bytes, i);
    }
  }
  if (replacements != nullptr) *replacements = count;
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls are encoded C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace kovra::core
