// Which recorded call answers a call under --replay: the first unused entry,
// in file order, of the same operation with the same request. Found through
// a hash of the operation and the request's canonical form, so that a lookup
// costs the same in a recording of ten calls and of a million. A request past
// the device's limit is known by its length alone, as the recording keeps it.
#pragma once

#include "recording.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace standin {

// What "the same request" means: equal as JSON (the default), the same bytes,
// or any request at all (the operation's entries in order).
enum class match_mode { json, text, operation };

// Reads "json", "text" or "operation"; false for anything else.
bool parse_match_mode(const char *text, match_mode *mode);

class replay_index {
public:
    // Indexes the calls of `lines`, which must outlive the index.
    replay_index(const std::vector<recorded_line> &lines, match_mode mode);

    // The entry that answers this call, now used; null when no unused entry
    // matches.
    const recorded_line *take(const operation &op, const std::string &request);

    // For a call that matched nothing: how many entries `op` has, how many of
    // them are unused, and the line numbers of up to `max` unused ones
    // nearest to the entry used last, in file order.
    struct nearby {
        size_t total = 0, unused = 0;
        std::vector<unsigned long> lines;
    };
    nearby nearest(const operation &op, size_t max) const;

    // How many entries were never used, with the line numbers of the first
    // `max` of them.
    size_t unused(std::vector<unsigned long> *first, size_t max) const;

private:
    std::string key(const operation &op, const char *request, size_t length) const;
    std::string cut_key(const operation &op, size_t length) const;

    struct bucket {
        std::vector<size_t> entries; // indices into lines_, in file order
        size_t next = 0;             // the entries before it are used
    };
    const std::vector<recorded_line> &lines_;
    match_mode mode_;
    std::unordered_map<std::string, bucket> buckets_;
    std::vector<std::vector<size_t>> by_operation_; // the entries of each operation, in file order
    std::vector<bool> used_;
    size_t last_ = 0; // the entry used last (the file's start before the first)
};

} // namespace standin
