// The request check: Jansson 2.14's parser over json_lexer's tokens, with
// the same limits and the same first fault.
#include "json_check.h"

#include "json_lexer.h"

#include <stddef.h>

namespace tools {

namespace {

constexpr size_t max_depth = 2048; // JSON_PARSER_MAX_DEPTH

class parser {
public:
    parser(const char *text, size_t length, json_fault *fault) : lexer_(text, length, fault) {}

    bool run() { return parse_json() && !lexer_.failed(); }

private:
    json_lexer lexer_;
    size_t depth_ = 0;

    bool parse_object() {
        if (lexer_.scan() == '}')
            return true;
        for (;;) {
            if (lexer_.token() != json_token_string) {
                lexer_.fail("string or '}' expected");
                return false;
            }
            if (lexer_.string_has_nul()) {
                lexer_.fail("NUL byte in object key not supported");
                return false;
            }
            if (lexer_.scan() != ':') {
                lexer_.fail("':' expected");
                return false;
            }
            lexer_.scan();
            if (!parse_value())
                return false;
            if (lexer_.scan() != ',')
                break;
            lexer_.scan();
        }
        if (lexer_.token() != '}') {
            lexer_.fail("'}' expected");
            return false;
        }
        return true;
    }

    bool parse_array() {
        if (lexer_.scan() == ']')
            return true;
        while (lexer_.token() != json_token_eof) {
            if (!parse_value())
                return false;
            if (lexer_.scan() != ',')
                break;
            lexer_.scan();
        }
        if (lexer_.token() != ']') {
            lexer_.fail("']' expected");
            return false;
        }
        return true;
    }

    bool parse_value() {
        if (++depth_ > max_depth) {
            lexer_.fail("maximum parsing depth reached");
            return false;
        }
        switch (lexer_.token()) {
        case json_token_string:
            if (lexer_.string_has_nul()) {
                lexer_.fail("\\u0000 is not allowed without JSON_ALLOW_NUL");
                return false;
            }
            break;
        case json_token_integer:
        case json_token_real:
        case json_token_true:
        case json_token_false:
        case json_token_null:
            break;
        case '{':
            if (!parse_object())
                return false;
            break;
        case '[':
            if (!parse_array())
                return false;
            break;
        case json_token_invalid:
            lexer_.fail("invalid token");
            return false;
        default:
            lexer_.fail("unexpected token");
            return false;
        }
        depth_--;
        return true;
    }

    bool parse_json() {
        lexer_.scan();
        if (lexer_.token() != '[' && lexer_.token() != '{') {
            lexer_.fail("'[' or '{' expected");
            return false;
        }
        if (!parse_value())
            return false;
        if (lexer_.scan() != json_token_eof) {
            lexer_.fail("end of file expected");
            return false;
        }
        return true;
    }
};

} // namespace

bool check_json(const char *text, size_t length, json_fault *ret_fault) {
    return parser(text, length, ret_fault).run();
}

} // namespace tools
