// Durations written as systemd's tools take them (SYSTEMD_BUS_TIMEOUT among
// them): "2", "0.5", "2s", "500ms", "1min", "1.5h", "1min 30s".
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tools {

enum class duration_status { ok, not_a_duration, unknown_unit, out_of_range };

// Parses `text`: one or more numbers (digits, perhaps a fraction), each
// followed by a unit or, for seconds, by none, with blanks between them or
// not. The units: us (usec), ms (msec), s (sec, second, seconds), min (m,
// minute, minutes), h (hr, hour, hours), d (day, days), w (week, weeks), M
// (month, months: 30.44 days), y (year, years: 365.25 days). Digits past the
// microsecond are cut. On success the sum in microseconds, from min_usec to
// max_usec, goes to *ret_usec; for an unknown unit its text goes to `unit`
// (cut to fit `size`). max_usec is below 2^60.
duration_status parse_duration(const char *text, uint64_t min_usec, uint64_t max_usec,
                               uint64_t *ret_usec, char *unit, size_t size);

// The units parse_duration() takes, short forms, for messages.
constexpr const char *duration_units = "us, ms, s, min, h, d, w, M, y";

// Reads the value of a timeout `option` ("--timeout") into *ret_usec: a
// duration from 1 ms to 366 days (a bigger figure is a typing error). Returns
// exit_ok, or the usage error that names the option, and the text or its
// unknown unit where they look like a duration (a request typed there is not
// shown).
int parse_timeout(const char *option, const char *text, uint64_t *ret_usec);

} // namespace tools
