// JSON reading and writing for the wire records.
//
// This is hand-written rather than built on a JSON library because the
// records follow rules that the packaged libraries do not: a lone surrogate
// escape and every byte that is not valid UTF-8 become U+FFFD instead of
// failing the document; keys match exactly or else under Unicode simple case
// folding, and of two keys for one field the later wins; snooze_seconds takes
// only an integer token that fits 64 bits; of an error body only the first
// value counts. The records are flat, so a small recursive-descent reader
// over the text covers it all, and the writer only ever writes one string.
//
// Errors: a syntax error stops the reading at once. A value of the wrong type
// for a field is remembered and the reading goes on, so that malformed input
// is reported as such; a record with either kind of error is rejected whole.

#include "internal/api/api.h"

#include <array>
#include <charconv>
#include <span>

#include "internal/base/text.h"

namespace vardel::api {

namespace {

constexpr int kEnd = -1;          // Peek() past the last byte
constexpr int kMaxDepth = 512;    // nesting bound for skipped values
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Bytes that a string copies as they are: printable ASCII other than the
// quote and the backslash. Everything else needs a closer look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
inline bool isPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

inline bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

// ---- The text ----------------------------------------------------------------
//
// Peek(k), the byte k places ahead of the position or kEnd; Advance(n) over
// bytes seen; Buffered(), the bytes from the position on; Offset().
class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  int Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : kEnd;
  }
  void Advance(std::size_t n) { pos_ += n; }
  std::string_view Buffered() const { return text_.substr(pos_); }
  std::size_t Offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Records ---------------------------------------------------------------

// One field of a record: its JSON key and either a text or a number member.
template <class Record>
struct FieldOf {
  std::string_view key;
  std::string Record::*text;
  std::int64_t Record::*number;
};

constexpr FieldOf<AgentFrame> kFrameFields[] = {
    {"type", &AgentFrame::Type, nullptr},
    {"delivery_id", &AgentFrame::DeliveryID, nullptr},
    {"title", &AgentFrame::Title, nullptr},
    {"body", &AgentFrame::Body, nullptr},
    {"severity", &AgentFrame::Severity, nullptr},
    {"level", &AgentFrame::Level, nullptr},
    {"event_id", &AgentFrame::EventID, nullptr},
    {"ack_url", &AgentFrame::AckURL, nullptr},
    {"snooze_url", &AgentFrame::SnoozeURL, nullptr},
    {"snooze_seconds", nullptr, &AgentFrame::SnoozeSeconds},
    {"url", &AgentFrame::URL, nullptr},
};

constexpr FieldOf<ErrorResponse> kErrorFields[] = {
    {"error", &ErrorResponse::Error, nullptr},
    {"code", &ErrorResponse::Code, nullptr},
};

// Whether key equals name (lower-case ASCII) under simple case folding. The
// only non-ASCII characters that fold onto ASCII letters are U+017F (long s,
// onto s) and U+212A (Kelvin sign, onto k); any other one never matches.
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const unsigned char b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      const char lower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      if (lower != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

template <class Record>
const FieldOf<Record>* matchField(std::span<const FieldOf<Record>> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (foldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

// "a number", "an object", ... for the value that starts with byte c.
const char* kindOf(int c) {
  switch (c) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't':
    case 'f': return "a boolean";
    default: return "a number";
  }
}

// ---- The reader ------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text) {}

  // Reads one value into record: an object, or null for an empty record.
  // `what` names the record in type errors.
  template <class Record>
  Result<Record> ReadRecord(std::span<const FieldOf<Record>> fields, const char* what, bool whole_text) {
    Record record{};
    if (Error err = ReadRecordInto(record, fields, what, whole_text)) return err;
    return record;
  }

  // The same into an existing record, whose fields are reset first (texts
  // keep their buffers). On an error the record holds a partial value.
  template <class Record>
  Error ReadRecordInto(Record& record, std::span<const FieldOf<Record>> fields, const char* what,
                       bool whole_text) {
    for (const auto& f : fields) {
      if (f.text != nullptr) (record.*(f.text)).clear();
      if (f.number != nullptr) record.*(f.number) = 0;
    }
    if (ReadTop(record, fields, what) && whole_text) {
      SkipSpace();
      if (src_.Peek() != kEnd) Fail("after top-level value");
    }
    if (syntax_) return syntax_;
    return type_;
  }

 private:
  template <class Record>
  bool ReadTop(Record& record, std::span<const FieldOf<Record>> fields, const char* what) {
    SkipSpace();
    const int c = src_.Peek();
    if (c == '{') return ReadObject(record, fields);
    if (c == 'n') return ReadLiteral("null");
    if (StartsValue(c)) {
      TypeError(std::string("cannot read ") + kindOf(c) + " into " + what + At() + ": want an object");
      return SkipValue();
    }
    return Fail("looking for beginning of value");
  }

  // The record's object: each key is matched to a field (a plain key where
  // it lies, without a copy), and the value read into that field or skipped.
  template <class Record>
  bool ReadObject(Record& record, std::span<const FieldOf<Record>> fields) {
    return ReadMembers([&] {
      std::string_view key;
      if (!ReadKey(&key)) return false;
      // Match now: in a stream, the next refill may move the key's bytes.
      const FieldOf<Record>* field = matchField(fields, key);
      if (!Colon()) return false;
      if (field == nullptr) return SkipValue();
      if (field->text != nullptr) return ReadText(record.*(field->text), field->key);
      return ReadInt64(record.*(field->number), field->key);
    });
  }

  // A text field: a string replaces the field's value, null leaves it.
  bool ReadText(std::string& field, std::string_view key) {
    const int c = src_.Peek();
    if (c == '"') {
      field.clear();
      return ReadString(&field);
    }
    if (c == 'n') return ReadLiteral("null");
    if (StartsValue(c)) {
      TypeError(std::string("cannot read ") + kindOf(c) + " into " + std::string(key) + At() + ": want a string");
    }
    return SkipValue();
  }

  // A number field: only an integer token within 64 bits; null leaves it.
  bool ReadInt64(std::int64_t& field, std::string_view key) {
    const int c = src_.Peek();
    if (c == 'n') return ReadLiteral("null");
    if (c != '-' && !isDigit(c)) {
      if (StartsValue(c)) {
        TypeError(std::string("cannot read ") + kindOf(c) + " into " + std::string(key) + At() +
                  ": want an integer");
      }
      return SkipValue();
    }
    const std::size_t start = src_.Offset();
    bool integral = false;
    if (!ReadNumber(&number_, &integral)) return false;
    if (!integral) {
      TypeError("cannot read number " + NumberText() + " into " + std::string(key) + At(start) + ": not an integer");
      return true;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), v);
    if (ec != std::errc() || end != number_.data() + number_.size()) {
      TypeError("cannot read number " + NumberText() + " into " + std::string(key) + At(start) +
                ": out of range for a 64-bit integer");
      return true;
    }
    field = v;
    return true;
  }

  // Any value, checked and dropped.
  bool SkipValue() {
    const int c = src_.Peek();
    switch (c) {
      case '{': return SkipObject();
      case '[': return SkipArray();
      case '"': return ReadString(nullptr);
      case 't': return ReadLiteral("true");
      case 'f': return ReadLiteral("false");
      case 'n': return ReadLiteral("null");
      default: break;
    }
    if (c == '-' || isDigit(c)) return ReadNumber(nullptr, nullptr);
    return Fail("looking for beginning of value");
  }

  bool SkipObject() {
    return ReadMembers([&] { return ReadString(nullptr) && Colon() && SkipValue(); });
  }

  bool SkipArray() { return ReadElements(']', "after array element", [&] { return SkipValue(); }); }

  // The object at the position; member() reads one key, colon and value.
  template <class Member>
  bool ReadMembers(Member member) {
    return ReadElements('}', "after object key:value pair", [&] {
      if (src_.Peek() != '"') return Fail("looking for beginning of object key string");
      return member();
    });
  }

  // The object or array at the position, up to its closing byte `close`;
  // element() reads one member or element.
  template <class Element>
  bool ReadElements(char close, const char* after_element, Element element) {
    if (!Enter()) return false;
    SkipSpace();
    if (src_.Peek() == close) {
      src_.Advance(1);
      --depth_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      SkipSpace();
      const int c = src_.Peek();
      if (c == close) {
        src_.Advance(1);
        --depth_;
        return true;
      }
      if (c != ',') return Fail(after_element);
      src_.Advance(1);
      SkipSpace();
    }
  }

  // The colon after a key, with the white space around it.
  bool Colon() {
    SkipSpace();
    if (src_.Peek() != ':') return Fail("after object key");
    src_.Advance(1);
    SkipSpace();
    return true;
  }

  // Steps into the object or array at the position, within the depth bound.
  bool Enter() {
    if (depth_ >= kMaxDepth) {
      return Syntax("nesting deeper than " + std::to_string(kMaxDepth) + " levels" + At());
    }
    ++depth_;
    src_.Advance(1);
    return true;
  }

  // A key. Plain keys are seen in place in the text; others are decoded
  // into a scratch buffer that lives as long as the parser.
  bool ReadKey(std::string_view* key) {
    const std::string_view buf = src_.Buffered();
    std::size_t i = 1;  // past the opening quote
    while (i < buf.size() && isPlain(buf[i])) ++i;
    if (i < buf.size() && buf[i] == '"') {
      *key = buf.substr(1, i - 1);
      src_.Advance(i + 1);
      return true;
    }
    key_.clear();
    if (!ReadString(&key_)) return false;
    *key = key_;
    return true;
  }

  // A string at the position, decoded into *out (checked only when out is
  // null). Escapes are decoded; a lone surrogate and each byte that is not
  // part of valid UTF-8 become U+FFFD.
  bool ReadString(std::string* out) {
    src_.Advance(1);  // opening quote
    char32_t high = 0;  // a high surrogate escape waiting for its partner
    const auto flush_high = [&] {
      if (high != 0) {
        if (out != nullptr) out->append(kReplacement);
        high = 0;
      }
    };
    for (;;) {
      const std::string_view buf = src_.Buffered();
      if (buf.empty()) return Fail("in string literal");
      // Copy runs of plain ASCII and of well-formed UTF-8 sequences whole;
      // everything else (escapes, the closing quote, bad bytes, a sequence
      // cut off by the end of the text) goes the slow way below.
      std::size_t run = 0;
      for (;;) {
        while (run < buf.size() && isPlain(buf[run])) ++run;
        if (run == buf.size() || static_cast<unsigned char>(buf[run]) < 0x80) break;
        const DecodedRune d = DecodeRune(buf, run);
        if (d.width < 2) break;
        run += d.width;
      }
      if (run > 0) {
        flush_high();
        if (out != nullptr) out->append(buf.data(), run);
        src_.Advance(run);
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(buf[0]);
      if (c == '"') {
        flush_high();
        src_.Advance(1);
        return true;
      }
      if (c == '\\') {
        char32_t r = 0;
        if (!ReadEscape(&r)) return false;
        if (high != 0 && r >= 0xDC00 && r <= 0xDFFF) {
          if (out != nullptr) AppendRune(*out, 0x10000 + ((high - 0xD800) << 10) + (r - 0xDC00));
          high = 0;
          continue;
        }
        flush_high();
        if (r >= 0xD800 && r <= 0xDBFF) {
          high = r;
        } else if (out != nullptr) {
          AppendRune(*out, r);  // a lone low surrogate comes out as U+FFFD
        }
        continue;
      }
      if (c < 0x20) return Fail("in string literal");
      flush_high();
      const std::size_t width = Utf8Width(c);
      if (out != nullptr) {
        if (width == 0) {
          out->append(kReplacement);
        } else {
          for (std::size_t k = 0; k < width; ++k) out->push_back(static_cast<char>(src_.Peek(k)));
        }
      }
      src_.Advance(width == 0 ? 1 : width);
    }
  }

  // The escape at the position (a backslash); its code point in *r.
  bool ReadEscape(char32_t* r) {
    const int e = src_.Peek(1);
    switch (e) {
      case '"':
      case '\\':
      case '/': *r = static_cast<char32_t>(e); break;
      case 'b': *r = '\b'; break;
      case 'f': *r = '\f'; break;
      case 'n': *r = '\n'; break;
      case 'r': *r = '\r'; break;
      case 't': *r = '\t'; break;
      case 'u': {
        char32_t v = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          const int h = src_.Peek(k);
          int d = -1;
          if (h >= '0' && h <= '9') d = h - '0';
          if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
          if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
          if (d < 0) {
            src_.Advance(k);
            return Fail("in \\u hexadecimal character escape");
          }
          v = (v << 4) | static_cast<char32_t>(d);
        }
        src_.Advance(6);
        *r = v;
        return true;
      }
      default:
        src_.Advance(1);
        return Fail("in string escape code");
    }
    src_.Advance(2);
    return true;
  }

  // The length of the valid UTF-8 sequence that starts with lead byte c at
  // the position, or 0 when that byte is not the start of one. Looks ahead
  // one byte at a time and no further than the first byte that does not fit.
  std::size_t Utf8Width(unsigned char c) {
    std::size_t need;
    int lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
      return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      const int b = src_.Peek(k);
      if (b < lo || b > hi) return 0;
      lo = 0x80;
      hi = 0xBF;
    }
    return need + 1;
  }

  // A number token; with text, its bytes go to *text and *integral tells
  // whether it has neither fraction nor exponent.
  bool ReadNumber(std::string* text, bool* integral) {
    if (text != nullptr) text->clear();
    const auto take = [&] {
      if (text != nullptr) text->push_back(static_cast<char>(src_.Peek()));
      src_.Advance(1);
    };
    const auto digits = [&] {
      while (isDigit(src_.Peek())) take();
    };
    bool whole = true;
    if (src_.Peek() == '-') take();
    const int first = src_.Peek();
    if (first == '0') {
      take();
    } else if (isDigit(first)) {
      digits();
    } else {
      return Fail("in numeric literal");
    }
    if (src_.Peek() == '.') {
      whole = false;
      take();
      if (!isDigit(src_.Peek())) return Fail("after decimal point in numeric literal");
      digits();
    }
    const int e = src_.Peek();
    if (e == 'e' || e == 'E') {
      whole = false;
      take();
      const int sign = src_.Peek();
      if (sign == '+' || sign == '-') take();
      if (!isDigit(src_.Peek())) return Fail("in exponent of numeric literal");
      digits();
    }
    if (integral != nullptr) *integral = whole;
    return true;
  }

  // true, false or null (the literal's first byte is at the position).
  bool ReadLiteral(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (src_.Peek() != static_cast<unsigned char>(word[k])) {
        return Fail(std::string("in literal ") + std::string(word) + " (expecting " +
                    QuoteRune(static_cast<unsigned char>(word[k])) + ")");
      }
      src_.Advance(1);
    }
    return true;
  }

  void SkipSpace() {
    while (isSpace(src_.Peek())) src_.Advance(1);
  }

  static bool StartsValue(int c) {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == '-' || isDigit(c);
  }

  // The number just read, shortened for a message.
  std::string NumberText() const {
    constexpr std::size_t kShown = 40;
    if (number_.size() <= kShown) return number_;
    return number_.substr(0, kShown) + "...";
  }

  std::string At() const { return At(src_.Offset()); }
  static std::string At(std::size_t offset) { return " at offset " + std::to_string(offset); }

  // A syntax error about the byte at the position (or its absence).
  bool Fail(const std::string& context) {
    const int c = src_.Peek();
    if (c == kEnd) {
      return Syntax("unexpected end of JSON input " + context + At());
    }
    std::string what;
    if (c < 0x80) {
      what = "invalid character " + QuoteRune(static_cast<char32_t>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      what = std::string("invalid byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    return Syntax(what + " " + context + At());
  }

  bool Syntax(std::string message) {
    syntax_ = Error::New(std::move(message));
    return false;
  }

  void TypeError(std::string message) {
    if (!type_) type_ = Error::New(std::move(message));
  }

  TextSource src_;
  int depth_ = 0;
  Error syntax_;        // the first syntax error; the reading stops there
  Error type_;          // the first type error; the reading goes on
  std::string key_;     // scratch for keys that need decoding
  std::string number_;  // scratch for the text of a number
};

}  // namespace

Result<AgentFrame> DecodeFrame(std::string_view text) {
  Parser parser(text);
  return parser.ReadRecord<AgentFrame>(kFrameFields, "a frame", true);
}

Error DecodeFrame(std::string_view text, AgentFrame& into) {
  Parser parser(text);
  return parser.ReadRecordInto<AgentFrame>(into, kFrameFields, "a frame", true);
}

Result<ErrorResponse> DecodeErrorResponse(std::string_view body) {
  Parser parser(body);
  return parser.ReadRecord<ErrorResponse>(kErrorFields, "an error body", false);
}

namespace {

// s as a JSON string: the short escapes for quote, backslash and the common
// control characters, \u00xx (lower-case hex) for the other control
// characters and for <, > and &, the escapes of U+2028 and U+2029, and \ufffd
// for each byte that is not valid UTF-8. Everything else is copied.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const DecodedRune d = DecodeRune(s, i);
      if (d.rune == kRuneError && d.width == 1) {
        out.append("\\ufffd");
      } else if (d.rune == 0x2028) {
        out.append("\\u2028");
      } else if (d.rune == 0x2029) {
        out.append("\\u2029");
      } else {
        out.append(s.substr(i, d.width));
      }
      i += d.width;
      continue;
    }
    ++i;
    switch (b) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string EncodeAckRequest(const AgentAckRequest& request) {
  std::string out;
  out.reserve(18 + request.DeliveryID.size());
  out.append("{\"delivery_id\":");
  appendString(out, request.DeliveryID);
  out.push_back('}');
  return out;
}

}  // namespace vardel::api
