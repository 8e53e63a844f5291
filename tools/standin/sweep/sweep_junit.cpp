#include "sweep_junit.h"

#include "terminal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace standin {

namespace {

// A text as XML 1.0 carries it in an attribute or an element: what a
// terminal would act on made blank (XML refuses most control characters
// even escaped), the noncharacters it refuses as '?', and the markup
// characters escaped (a quote only in an attribute). Newlines stay in
// element text.
std::string xml_text(const std::string &text, bool attribute = true) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        line.resize(tools::make_terminal_safe(&line[0], line.size()));
        for (size_t i = 0; i < line.size(); i++) {
            const char c = line[i];
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"' && attribute)
                out += "&quot;";
            else if (line.compare(i, 2, "\xef\xbf") == 0 && i + 2 < line.size() &&
                     (line[i + 2] == '\xbe' || line[i + 2] == '\xbf')) {
                out += '?'; // U+FFFE, U+FFFF
                i += 2;
            } else
                out += c;
        }
        if (end < text.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// What a bad run's <failure> says: the line that gives it again, its status,
// and what it lost.
std::string failure_text(const variant_result &r) {
    std::string text = r.reproduce + "\n";
    text += r.status < 0 ? "status: none (ended after the bound)\n" : "status " + std::to_string(r.status) + "\n";
    for (const state_difference &d : r.differences)
        text += (d.pointer.empty() ? "the whole device" : d.pointer) + ": the clean run " + d.clean + ", this run " +
                d.run + "\n";
    if (r.differences_not_shown)
        text += std::to_string(r.differences_not_shown) + " more differences, not shown\n";
    return text;
}

std::string testcase(const variant_result &r) {
    const std::string name = r.operation + "@" + std::to_string(r.call) + " " + r.fault;
    std::string xml = "  <testcase name=\"" + xml_text(name) + "\" classname=\"" + xml_text(r.operation) +
                      "\" time=\"" + seconds_text(r.seconds) + "\" status=\"" + verdict_name(r.judged) + "\"";
    if (is_bad(r.judged)) {
        const std::string status = r.status < 0 ? "no status" : "status " + std::to_string(r.status);
        return xml + ">\n    <failure message=\"" + verdict_name(r.judged) + ", " + status + "\" type=\"" +
               verdict_name(r.judged) + "\">" + xml_text(failure_text(r), false) + "</failure>\n  </testcase>\n";
    }
    if (r.judged == verdict::unreached)
        return xml + ">\n    <skipped message=\"unreached: the faulted call never came\"/>\n  </testcase>\n";
    return xml + "/>\n";
}

} // namespace

std::string junit_xml(const std::string &command, double seconds, std::vector<variant_result> results) {
    std::sort(results.begin(), results.end(),
              [](const variant_result &a, const variant_result &b) { return a.index < b.index; });
    const size_t failures = static_cast<size_t>(
        std::count_if(results.begin(), results.end(), [](const variant_result &r) { return is_bad(r.judged); }));
    const size_t skipped = static_cast<size_t>(std::count_if(
        results.begin(), results.end(), [](const variant_result &r) { return r.judged == verdict::unreached; }));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuite name=\"" + xml_text("quendra-standin --sweep -- " + command) + "\" tests=\"" +
           std::to_string(results.size()) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds_text(seconds) + "\">\n";
    for (const variant_result &r : results)
        xml += testcase(r);
    return xml + "</testsuite>\n";
}

} // namespace standin
