#include "replay_index.h"

#include "files.h"
#include "json_compare.h"

#include <string.h>

#include <algorithm>

namespace standin {

bool parse_match_mode(const char *text, match_mode *mode) {
    const struct {
        const char *name;
        match_mode mode;
    } modes[] = {{"json", match_mode::json}, {"text", match_mode::text}, {"operation", match_mode::operation}};
    for (const auto &m : modes)
        if (strcmp(text, m.name) == 0) {
            *mode = m.mode;
            return true;
        }
    return false;
}

namespace {

// What follows the operation's number in a key, so that keys of two kinds
// never meet: a request as canonical JSON, as its bytes, or cut at the
// device's limit and known by its length.
constexpr char as_json = 'j', as_text = 't', as_cut = 'c';

} // namespace

replay_index::replay_index(const std::vector<recorded_line> &lines, match_mode mode)
    : lines_(lines), mode_(mode), by_operation_(operation_count), used_(lines.size()) {
    for (size_t i = 0; i < lines.size(); i++) {
        const recorded_line &line = lines[i];
        if (line.what != recorded_line::kind::call)
            continue;
        // A request past the limit matches by its length, whether the
        // recording cut it or (written by hand) kept it whole.
        const size_t length = line.request_length ? line.request_length : line.request.size();
        const std::string k = length > max_recorded_request ? cut_key(*line.op, length)
                                                            : key(*line.op, line.request.data(), length);
        buckets_[k].entries.push_back(i);
        by_operation_[static_cast<size_t>(line.op - operations)].push_back(i);
    }
}

std::string replay_index::key(const operation &op, const char *request, size_t length) const {
    std::string k = std::to_string(&op - operations);
    switch (mode_) {
    case match_mode::operation:
        break;
    case match_mode::text:
        k += as_text;
        k.append(request, length);
        break;
    case match_mode::json: {
        // A request that is not JSON still matches its own bytes.
        json_ptr value(json_loadb(request, length, JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, nullptr));
        k += value ? as_json : as_text;
        if (value)
            k += canonical_json(value.get());
        else
            k.append(request, length);
        break;
    }
    }
    return k;
}

// A request past the device's limit, which the recording cut: the device
// answered it for its length alone, and the recording kept only its start,
// so a call of the operation with a request of that length matches.
std::string replay_index::cut_key(const operation &op, size_t length) const {
    std::string k = std::to_string(&op - operations);
    if (mode_ != match_mode::operation)
        k += as_cut + std::to_string(length);
    return k;
}

// A request past the limit is known by its length alone: it is never read,
// however large (a parse of megabytes of JSON takes gigabytes).
const recorded_line *replay_index::take(const operation &op, const std::string &request) {
    const size_t length = request.size();
    auto found = buckets_.find(length > max_recorded_request ? cut_key(op, length)
                                                             : key(op, request.data(), length));
    if (found == buckets_.end() || found->second.next == found->second.entries.size())
        return nullptr;
    bucket *b = &found->second;
    size_t i = b->entries[b->next++];
    used_[i] = true;
    last_ = i;
    return &lines_[i];
}

replay_index::nearby replay_index::nearest(const operation &op, size_t max) const {
    nearby out;
    const std::vector<size_t> &entries = by_operation_[static_cast<size_t>(&op - operations)];
    out.total = entries.size();
    for (size_t i : entries)
        out.unused += !used_[i];
    // Outward from where the replay is, one step back and one ahead in turn.
    size_t at = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), last_) - entries.begin());
    std::vector<size_t> picked;
    for (size_t back = at, ahead = at; picked.size() < max && (back > 0 || ahead < entries.size());) {
        if (ahead < entries.size() && !used_[entries[ahead]])
            picked.push_back(entries[ahead]);
        ahead += ahead < entries.size();
        if (picked.size() < max && back > 0 && !used_[entries[back - 1]])
            picked.push_back(entries[back - 1]);
        back -= back > 0;
    }
    std::sort(picked.begin(), picked.end());
    for (size_t i : picked)
        out.lines.push_back(lines_[i].line);
    return out;
}

size_t replay_index::unused(std::vector<unsigned long> *first, size_t max) const {
    size_t count = 0;
    for (size_t i = 0; i < lines_.size(); i++) {
        if (used_[i] || lines_[i].what != recorded_line::kind::call)
            continue;
        if (count++ < max)
            first->push_back(lines_[i].line);
    }
    return count;
}

} // namespace standin
