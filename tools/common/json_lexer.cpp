// Follows Jansson 2.14's stream and lexer step by step, keeping of each token
// only what a verdict needs: the message, the line and the column of a
// refusal depend on how far the reader had got, including the character it
// took back, so the steps are the same, not merely the grammar. Jansson's own
// quirks are kept on purpose, as its answer is the one to give: a NUL byte
// right after a number or a keyword is skipped, columns count characters, not
// bytes.
#include "json_lexer.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tools {

namespace {

constexpr int stream_eof = -1;
constexpr int stream_error = -2;

// Significant digits of a real kept to decide whether it overflows. The
// least value that does, 2^1024 - 2^970 (halfway past the largest double),
// has 309, so a text cut after more of them is on the same side of it.
constexpr size_t kept_digits = 320;

bool is_digit(int c) { return '0' <= c && c <= '9'; }
bool is_alpha(int c) { return ('A' <= c && c <= 'Z') || ('a' <= c && c <= 'z'); }
bool is_xdigit(int c) {
    return is_digit(c) || ('A' <= c && c <= 'F') || ('a' <= c && c <= 'f');
}
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Bytes in the UTF-8 sequence that `u` starts, 0 when it starts none.
size_t utf8_length(unsigned u) {
    if (u < 0x80)
        return 1;
    if (u < 0xC2)
        return 0; // a continuation byte, or an overlong form of ASCII
    if (u < 0xE0)
        return 2;
    if (u < 0xF0)
        return 3;
    if (u < 0xF5)
        return 4;
    return 0;
}

bool utf8_valid(const unsigned char *sequence, size_t length) {
    uint32_t value = sequence[0] & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < length; i++) {
        if (sequence[i] < 0x80 || sequence[i] > 0xBF)
            return false;
        value = (value << 6) | (sequence[i] & 0x3F);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    return !((length == 2 && value < 0x80) || (length == 3 && value < 0x800) ||
             (length == 4 && value < 0x10000));
}

// What a number token held, as much as its verdict needs.
struct number_text {
    bool negative = false;
    bool any_significant = false;
    char digits[kept_digits]; // the first significant digits (only `kept` are set)
    size_t kept = 0;
    long long point = 0;    // value = 0.DIGITS * 10^(point + exponent)
    long long exponent = 0; // saturated: far past any double's range
    bool exponent_negative = false;

    void add(int c) {
        if (kept < kept_digits)
            digits[kept++] = static_cast<char>(c);
    }
    void integer_digit(int c) {
        if (any_significant || c != '0') {
            any_significant = true;
            add(c);
            point++;
        }
    }
    void fraction_digit(int c) {
        if (any_significant || c != '0') {
            any_significant = true;
            add(c);
        } else {
            point--;
        }
    }
    void exponent_digit(int c) {
        if (exponent < 1000000000000LL)
            exponent = exponent * 10 + (c - '0');
    }

    // strtoll's ERANGE, for an integer token.
    bool integer_overflows() const {
        const char *limit = negative ? "9223372036854775808" : "9223372036854775807";
        return point > 19 || (point == 19 && memcmp(digits, limit, 19) > 0);
    }

    // strtod's overflow (HUGE_VAL and ERANGE), for a real token: the kept
    // digits as an integer with the exponent moved to match (no decimal
    // point, which would depend on the locale).
    bool real_overflows() const {
        if (!any_significant)
            return false;
        char text[kept_digits + 32];
        size_t n = 0;
        if (negative)
            text[n++] = '-';
        memcpy(text + n, digits, kept);
        n += kept;
        long long e = point + (exponent_negative ? -exponent : exponent) -
                      static_cast<long long>(kept);
        snprintf(text + n, sizeof text - n, "e%lld", e);
        errno = 0;
        double value = strtod(text, nullptr);
        return (value == HUGE_VAL || value == -HUGE_VAL) && errno == ERANGE;
    }
};

} // namespace

void json_lexer::fail(const char *format, ...) {
    if (failed_)
        return;
    failed_ = true;
    if (!fault_)
        return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(fault_->text, sizeof fault_->text, format, ap);
    va_end(ap);
    fault_->line = line_;
    fault_->column = column_;
}

int json_lexer::raw_get() { return next_ < length_ ? data_[next_++] : -1; }

int json_lexer::get() {
    if (state_ != 0)
        return state_;
    if (!buffer_[buffer_pos_]) {
        int c = raw_get();
        if (c < 0) {
            state_ = stream_eof;
            return state_;
        }
        buffer_[0] = static_cast<unsigned char>(c);
        buffer_pos_ = 0;
        if (c >= 0x80) {
            size_t count = utf8_length(c);
            if (count == 0)
                return decode_error(c);
            for (size_t i = 1; i < count; i++)
                buffer_[i] = static_cast<unsigned char>(raw_get()); // the end reads as 0xFF
            if (!utf8_valid(buffer_, count))
                return decode_error(c);
            buffer_[count] = 0;
        } else {
            buffer_[1] = 0;
        }
    }
    int c = buffer_[buffer_pos_++];
    if (c == '\n') {
        line_++;
        last_column_ = column_;
        column_ = 0;
    } else if (utf8_length(c)) {
        column_++;
    }
    return c;
}

int json_lexer::decode_error(int c) {
    state_ = stream_error;
    fail("unable to decode byte 0x%x", c);
    return stream_error;
}

// A NUL taken back is lost: the next get() reads past it, as Jansson's does.
void json_lexer::unget(int c) {
    if (c < 0)
        return;
    if (c == '\n') {
        line_--;
        column_ = last_column_;
    } else if (utf8_length(c)) {
        column_--;
    }
    buffer_pos_--;
}

void json_lexer::skip_rest_of_sequence() {
    while (buffer_[buffer_pos_])
        buffer_pos_++;
}

void json_lexer::scan_string() {
    token_ = json_token_invalid;
    // Jansson decodes the escapes once the closing quote is found, so
    // their faults come after any fault of the scan.
    bool has_nul = false;
    long high = -1; // a high surrogate waiting for its pair
    char decode_fault[64] = "";
    auto unicode = [&](long value) {
        if (decode_fault[0])
            return;
        if (high >= 0) {
            if (value >= 0xDC00 && value <= 0xDFFF)
                high = -1;
            else
                snprintf(decode_fault, sizeof decode_fault, "invalid Unicode '\\u%04lX\\u%04lX'",
                         high, value);
        } else if (value >= 0xD800 && value <= 0xDBFF) {
            high = value;
        } else if (value >= 0xDC00 && value <= 0xDFFF) {
            snprintf(decode_fault, sizeof decode_fault, "invalid Unicode '\\u%04lX'", value);
        } else if (value == 0) {
            has_nul = true;
        }
    };
    auto other = [&]() {
        if (!decode_fault[0] && high >= 0)
            snprintf(decode_fault, sizeof decode_fault, "invalid Unicode '\\u%04lX'", high);
    };

    int c = get();
    while (c != '"') {
        if (c == stream_error)
            return;
        if (c == stream_eof) {
            fail("premature end of input");
            return;
        }
        if (c <= 0x1F) {
            unget(c);
            if (c == '\n')
                fail("unexpected newline");
            else
                fail("control character 0x%x", c);
            return;
        }
        if (c == '\\') {
            c = get();
            if (c == 'u') {
                c = get();
                long value = 0;
                for (int i = 0; i < 4; i++) {
                    if (!is_xdigit(c)) {
                        fail("invalid escape");
                        return;
                    }
                    value = value * 16 + hex_value(c);
                    c = get();
                }
                unicode(value);
            } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' ||
                       c == 'n' || c == 'r' || c == 't') {
                other();
                c = get();
            } else {
                fail("invalid escape");
                return;
            }
        } else {
            other();
            c = get();
        }
    }
    other(); // the closing quote: a high surrogate left waiting is alone
    if (decode_fault[0]) {
        fail("%s", decode_fault);
        return;
    }
    string_has_nul_ = has_nul;
    token_ = json_token_string;
}

void json_lexer::scan_number(int c) {
    token_ = json_token_invalid;
    number_text number;
    if (c == '-') {
        number.negative = true;
        c = get();
    }
    if (c == '0') {
        c = get();
        if (is_digit(c)) {
            unget(c);
            return;
        }
    } else if (is_digit(c)) {
        do {
            number.integer_digit(c);
            c = get();
        } while (is_digit(c));
    } else {
        unget(c);
        return;
    }

    if (c != '.' && c != 'E' && c != 'e') {
        unget(c);
        if (number.integer_overflows()) {
            fail(number.negative ? "too big negative integer" : "too big integer");
            return;
        }
        token_ = json_token_integer;
        return;
    }
    if (c == '.') {
        c = get();
        if (!is_digit(c)) {
            unget(c);
            return;
        }
        do {
            number.fraction_digit(c);
            c = get();
        } while (is_digit(c));
    }
    if (c == 'E' || c == 'e') {
        c = get();
        if (c == '+' || c == '-') {
            number.exponent_negative = c == '-';
            c = get();
        }
        if (!is_digit(c)) {
            unget(c);
            return;
        }
        do {
            number.exponent_digit(c);
            c = get();
        } while (is_digit(c));
    }
    unget(c);
    if (number.real_overflows()) {
        fail("real number overflow");
        return;
    }
    token_ = json_token_real;
}

void json_lexer::scan_word(int c) {
    char word[6];
    size_t length = 0;
    do {
        if (length < sizeof word)
            word[length] = static_cast<char>(c);
        length++;
        c = get();
    } while (is_alpha(c));
    unget(c);
    auto is = [&](const char *keyword) {
        return length == strlen(keyword) && memcmp(word, keyword, length) == 0;
    };
    token_ = is("true") ? json_token_true : is("false") ? json_token_false : is("null") ? json_token_null
                                                                              : json_token_invalid;
}

int json_lexer::scan() {
    int c;
    do
        c = get();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (c == stream_eof)
        token_ = json_token_eof;
    else if (c == stream_error)
        token_ = json_token_invalid;
    else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',')
        token_ = c;
    else if (c == '"')
        scan_string();
    else if (is_digit(c) || c == '-')
        scan_number(c);
    else if (is_alpha(c))
        scan_word(c);
    else {
        skip_rest_of_sequence();
        token_ = json_token_invalid;
    }
    return token_;
}

} // namespace tools
