// Jansson 2.14's stream and lexer, step by step, for check_json(): tokens
// with only what a verdict needs of each, and the first fault with the line
// and column the reader had got to.
#pragma once

#include "json_check.h"

#include <stddef.h>

namespace tools {

constexpr int json_token_invalid = -1;
constexpr int json_token_eof = 0;
constexpr int json_token_string = 256;
constexpr int json_token_integer = 257;
constexpr int json_token_real = 258;
constexpr int json_token_true = 259;
constexpr int json_token_false = 260;
constexpr int json_token_null = 261;

class json_lexer {
public:
    // `fault` may be null: then only whether the text failed is kept.
    json_lexer(const char *text, size_t length, json_fault *fault)
        : data_(reinterpret_cast<const unsigned char *>(text)), length_(length), fault_(fault) {}

    // Reads the next token and returns it: a punctuation character, or one
    // of the json_token_ codes.
    int scan();
    int token() const { return token_; }
    // Whether the last string token held \u0000.
    bool string_has_nul() const { return string_has_nul_; }

    // The first fault is the one reported, as Jansson keeps its first error.
    void fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool failed() const { return failed_; }

private:
    int raw_get();
    int get();
    int decode_error(int c);
    void unget(int c);
    void skip_rest_of_sequence();
    void scan_string();
    void scan_number(int c);
    void scan_word(int c);

    const unsigned char *data_;
    size_t length_;
    size_t next_ = 0;
    json_fault *fault_;
    bool failed_ = false;

    // Jansson's stream: one UTF-8 sequence at a time in a buffer, a
    // character can be taken back.
    unsigned char buffer_[5] = {};
    size_t buffer_pos_ = 0;
    int state_ = 0;
    int line_ = 1;
    int column_ = 0;
    int last_column_ = 0;

    int token_ = json_token_invalid;
    bool string_has_nul_ = false; // of the last string token
};

} // namespace tools
