#include "duration.h"

#include "diagnostics.h"

#include <stdio.h>
#include <string.h>

namespace tools {

namespace {

constexpr uint64_t second = 1000000;

struct unit {
    const char *name;
    uint64_t usec;
};

// Matching is exact, case included: "m" is a minute, "M" a month. A month is a twelfth of the year
// below (12 * 2629800 = 31557600).
const unit units[] = {
    {"us", 1},
    {"usec", 1},
    {"\xc2\xb5s", 1}, // micro sign
    {"\xce\xbcs", 1}, // Greek mu
    {"ms", 1000},
    {"msec", 1000},
    {"s", second},
    {"sec", second},
    {"second", second},
    {"seconds", second},
    {"m", 60 * second},
    {"min", 60 * second},
    {"minute", 60 * second},
    {"minutes", 60 * second},
    {"h", 3600 * second},
    {"hr", 3600 * second},
    {"hour", 3600 * second},
    {"hours", 3600 * second},
    {"d", 86400 * second},
    {"day", 86400 * second},
    {"days", 86400 * second},
    {"w", 604800 * second},
    {"week", 604800 * second},
    {"weeks", 604800 * second},
    {"M", 2629800 * second},
    {"month", 2629800 * second},
    {"months", 2629800 * second},
    {"y", 31557600 * second},
    {"year", 31557600 * second},
    {"years", 31557600 * second},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Each pass of the main loop takes one number with its unit, so "1min 30s" adds 60000000 and then
// 30000000. *ret_usec is written only on success.
duration_status parse_duration(const char *text, uint64_t min_usec, uint64_t max_usec,
                               uint64_t *ret_usec, char *unit_text, size_t size) {
    uint64_t total = 0;
    const char *p = text;
    while (is_blank(*p))
        p++;
    if (!*p)
        return duration_status::not_a_duration;
    while (*p) {
        if (!is_digit(*p))
            return duration_status::not_a_duration;
        uint64_t whole = 0;
        // Before each step `whole` is at most max_usec, below 2^60, so ten times it plus a digit
        // still fits in 64 bits.
        for (; is_digit(*p); p++)
            if ((whole = whole * 10 + (*p - '0')) > max_usec) // in microseconds, the least unit
                return duration_status::out_of_range;
        uint64_t fraction = 0, scale = 1;
        if (*p == '.') {
            p++;
            if (!is_digit(*p))
                return duration_status::not_a_duration;
            // Digits after the twelfth are read but not counted, which keeps `fraction` and
            // `scale` within 64 bits.
            for (; is_digit(*p); p++)
                if (scale < 1000000000000ULL) {
                    fraction = fraction * 10 + (*p - '0');
                    scale *= 10;
                }
        }
        while (is_blank(*p))
            p++;
        // The unit ends at a blank, a dot or a digit, so "1min30s" splits without a blank.
        size_t length = strcspn(p, " \t.0123456789");
        uint64_t per = second;
        if (length > 0) {
            // The lengths must agree too, as strncmp() alone would let "m" match "ms".
            const unit *found = nullptr;
            for (const unit &u : units)
                if (strlen(u.name) == length && strncmp(u.name, p, length) == 0)
                    found = &u;
            if (!found) {
                if (size > 0) {
                    size_t n = length < size - 1 ? length : size - 1;
                    memcpy(unit_text, p, n);
                    unit_text[n] = '\0';
                }
                return duration_status::unknown_unit;
            }
            per = found->usec;
            p += length;
        } else if (*p) {
            return duration_status::not_a_duration; // "1.5.2", or a number after a bare number
        }
        // Each sum stays far below 2^64: no part is added past max_usec.
        if (whole > max_usec / per)
            return duration_status::out_of_range;
        uint64_t part = whole * per;
        // The product can pass 2^64 (nearly 10^12 times a year's 3.2 * 10^13), hence the 128-bit
        // step. For "1.5h" it adds 5 * 3600000000 / 10 = 1800000000.
        part += static_cast<uint64_t>(static_cast<unsigned __int128>(fraction) * per / scale);
        // `total` never exceeds max_usec, so the subtraction cannot wrap.
        if (part > max_usec - total)
            return duration_status::out_of_range;
        total += part;
        while (is_blank(*p))
            p++;
    }
    // The minimum applies to the sum, not to each part: "0.5ms 0.5ms" meets a minimum of 1000.
    if (total < min_usec)
        return duration_status::out_of_range;
    *ret_usec = total;
    return duration_status::ok;
}

int parse_timeout(const char *option, const char *text, uint64_t *ret_usec) {
    constexpr uint64_t least = 1000, most = 366ULL * 24 * 3600 * second;
    char unit[32];
    char shown[65];
    // A short value is shown as typed ("1,5", "+2"); one that may be a
    // request typed in the wrong place (JSON's brackets and quotes) is not.
    size_t length = strlen(text);
    bool showable = length < sizeof shown && !strpbrk(text, "{}[]\"");
    snprintf(shown, sizeof shown, "%s", showable ? text : "(not shown)");
    switch (parse_duration(text, least, most, ret_usec, unit, sizeof unit)) {
    case duration_status::ok:
        return exit_ok;
    case duration_status::unknown_unit:
        return usage_error("%s '%s': unknown unit '%s' (it takes %s%s)", option, shown,
                           showable ? unit : "(not shown)", duration_units,
                           unit[0] == ',' ? "; a fraction is written with '.'" : "");
    case duration_status::out_of_range:
        return usage_error("%s '%s' is out of range: from 1ms to 366d", option, shown);
    case duration_status::not_a_duration:
        break;
    }
    return usage_error("%s needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, "
                       "1min), not '%s'",
                       option, shown);
}

} // namespace tools
