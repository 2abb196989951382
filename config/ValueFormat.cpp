#include "config/ValueFormat.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void AppendGeneral(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NAN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-INF" : "INF";
    return;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  // Round to 15 significant digits once; the exponent after rounding decides the notation.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  const char* p = buf;
  const char* end = res.ptr;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  char digits[16];
  int nd = 0;
  digits[nd++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[nd++] = *p++;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;

  if (neg) out += '-';
  if (exp >= -4 && exp < 15) {
    if (exp >= 0) {
      for (int i = 0; i <= exp; ++i) out += i < nd ? digits[i] : '0';
      if (nd > exp + 1) {
        out += '.';
        out.append(digits + exp + 1, static_cast<size_t>(nd - exp - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, static_cast<size_t>(nd));
    }
  } else {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    out += 'E';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp);
    out.append(eb, er.ptr);
  }
}

std::string FormatGeneral(double v) {
  std::string s;
  AppendGeneral(s, v);
  return s;
}

void AppendJsonEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  AppendJsonEscaped(out, s);
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

void AppendPyLiteral(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '\'';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(s, i);
      if (n == 0) {
        out += "\\ufffd";  // not UTF-8: no exact text exists, keep the literal valid
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '\'';
}

std::string PyLiteral(std::string_view s) {
  std::string out;
  AppendPyLiteral(out, s);
  return out;
}

namespace {

// The general format's text read back: the reference for PyNumberValue.
// True with the whole number, else false with the float.
bool NumberFromText(double v, long long& whole, double& rounded) {
  const std::string text = FormatGeneral(v);
  const char* b = text.data();
  const char* e = b + text.size();
  if (text.find_first_of(".E") == std::string::npos) {
    whole = 0;
    std::from_chars(b, e, whole);
    return true;
  }
  rounded = v;
  std::from_chars(b, e, rounded);
  return false;
}

// The number a function receives: true with a whole number, else false with a float.
bool PyNumber(double v, long long& whole, double& real) {
  real = v;
  if (!std::isfinite(v)) return false;
  // The functions see the value the general format writes: 15 significant digits, an int when
  // the text is a whole number (0.1 + 0.2 arrives as 0.3, 2.0000000000000004 as 2, 1E15 as a float).
  const double a = std::fabs(v);
  if (a < 1e15) {
    whole = static_cast<long long>(v);  // exact: |v| < 2^53
    if (static_cast<double>(whole) == v) return true;
  }
  // Fast exact rounding for the usual magnitudes: m = v scaled to 15 digits, rounded; m / 10^k
  // with both exact is the double nearest to the 15-digit decimal, as parsing its text gives.
  // Products too close to a rounding boundary, and other magnitudes, take the text path. This runs
  // for every value of every Python message, so it has no library call and one division.
  static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (a >= 1e-8 && a < 1e15) {
    // k brings a into [1e14, 1e15): from the binary exponent, floor(e2 * log10(2)) is the decimal
    // exponent or one below it; the range check after scaling catches a wrong guess.
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int e2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    int e10 = (e2 * 78913) >> 18;
    int k = 14 - e10;
    if (k >= 1 && k <= 23 && a * kPow10[k - 1] >= 1e14) --k;
    if (k >= 0 && k <= 22) {
      const double scaled = a * kPow10[k];
      if (scaled >= 1e14 && scaled < 1e15) {
        const auto down = static_cast<long long>(scaled);  // floor: positive and below 2^53
        const double frac = std::fabs(scaled - static_cast<double>(down) - 0.5);
        if (frac > 0.125) {
          const double m = static_cast<double>(scaled - static_cast<double>(down) > 0.5 ? down + 1 : down);
          const double r = m / kPow10[k];
          const double out = v < 0 ? -r : r;
          real = out;
          if (r < 1e15) {
            whole = static_cast<long long>(out);
            if (static_cast<double>(whole) == out) return true;
          }
          return false;
        }
      }
    }
  }
  return NumberFromText(v, whole, real);
}

}  // namespace

TPyValue PyNumberValue(double v) {
  long long whole = 0;
  double real = 0;
  if (PyNumber(v, whole, real)) return whole;
  return real;
}

void SetPyNumber(TPyValue& out, double v) {
  long long whole = 0;
  double real = 0;
  if (PyNumber(v, whole, real)) {
    if (auto* p = std::get_if<long long>(&out)) *p = whole;
    else out.emplace<long long>(whole);
  } else if (auto* p = std::get_if<double>(&out)) {
    *p = real;
  } else {
    out.emplace<double>(real);
  }
}

