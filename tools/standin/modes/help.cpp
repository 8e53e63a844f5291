// --help, from the rows of tables.cpp: the modes' usage lines, then every
// option with its text.
#include "common.h"
#include "faults.h"
#include "modes.h"
#include "output.h"
#include "sweep_plan.h"
#include "tables.h"

#include <string>

namespace standin {

namespace {

constexpr size_t text_column = 22;
constexpr size_t width = 79;

const char description[] =
    "Stand-in for the device's audio configuration service: owns \"com.zelvo.Quendra\"\n"
    "on a bus and answers its methods at \"/com/zelvo/Quendra\" from an in-memory\n"
    "device. Prints \"ready\" on standard output once the name is owned; ends on\n"
    "SIGTERM or SIGINT.\n";

// The fault rules' text, around the actions of the fault-action table.
const char fault_before[] =
    "calls of the operation OP (as quendra-call names it; * for every one): with @N from the Nth call on, "
    "with @N-M calls N to M, else every call; answer them with ACTION instead:";
const char fault_after[] = "; repeatable, the last rule that applies wins, a rule naming OP over one for *";

const char exit_statuses[] =
    "Exit status: 0 when ended by a signal, 1 when the bus cannot be used, the name\n"
    "is taken, the connection was lost or a file could not be written (forwarding:\n"
    "when the device's bus cannot be used, nobody owns the name there, or it was\n"
    "lost), 3 after an exit fault, 64 for a usage error, 74 when standard output\n"
    "failed. With --run: COMMAND's status (128 + N when signal N killed it, or when\n"
    "the stand-in got signal N and passed it on), 127 when COMMAND is not found, 126\n"
    "when it cannot be executed, 1 when the stand-in failed and COMMAND did not.\n"
    "With --replay: 1 when a call matched no recorded call. With --compare: 0 when\n"
    "every call agrees, 1 when any differs, 64 for a bad file. With --sweep and\n"
    "--sweep-merge: 0 when no run is bad, 1 when one is (or the clean run failed or\n"
    "made no call, a run could not start, a report could not be written or was\n"
    "refused, or a shard is missing), and 128 + N when signal N stopped the sweep.\n";

// The row's text, from the table it lists where it lists one.
std::string text_of(const option_row &row) {
    switch (row.id) {
    case opt::fault:
        return std::string(fault_before) + " " + fault_action_forms(", ", " or ") + fault_after;
    case opt::sweep_faults: {
        std::string others;
        for (size_t k = 0; k < sweep_kind_count; k++)
            if (!sweep_kinds[k].by_default)
                others += (others.empty() ? "" : ", ") + std::string(sweep_kinds[k].name);
        return "the fault kinds, comma-separated (default: " +
               (others.empty() ? "all of " + kind_names() : kind_names(true) + "; also " + others) + ")";
    }
    default:
        return row.help;
    }
}

// `text` in lines of at most `width` columns, each after `indent` blanks.
std::string wrapped(const std::string &text, size_t indent) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    if (!line.empty())
        out += std::string(indent, ' ') + line + "\n";
    return out;
}

// One entry: the names (several rows' when the first have no text of their
// own), then the text from the column, on the names' line when they leave
// room.
std::string entry(const std::string &names, bool several, const std::string &text) {
    std::string out = wrapped(text, text_column);
    if (!several && names.size() + 2 + 1 <= text_column)
        return "  " + names + std::string(text_column - 2 - names.size(), ' ') + out.substr(text_column);
    // Several names: lines broken between them, never inside one.
    std::string lines, line;
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(", ", start);
        end = end == std::string::npos ? names.size() : end + 1;
        const std::string name = names.substr(start, end - start);
        if (!line.empty() && 2 + line.size() + 1 + name.size() > width) {
            lines += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + name;
        start = end + 1;
    }
    return lines + "  " + line + "\n" + out;
}

} // namespace

void print_usage() {
    const option_parsers p;
    std::string text;
    const char *head = "Usage: ";
    for (const mode_row &m : mode_rows)
        if (m.usage) {
            text += std::string(head) + "quendra-standin " + m.usage + "\n";
            head = "       ";
        }
    text += std::string(head) + "quendra-standin --help | --version\n\n";
    text += description;
    text += "\n";
    std::string names;
    bool several = false;
    for (const option_row &row : option_rows) {
        if (row.paragraph)
            text += "\n";
        several = !names.empty();
        names += names.empty() ? "" : ", ";
        if (row.short_name)
            names += std::string("-") + row.short_name + ", ";
        names += p.name(row.id);
        if (row.value)
            names += std::string(" ") + row.value;
        if (!row.help)
            continue;
        text += entry(names, several, text_of(row));
        names.clear();
    }
    text += "\n";
    text += exit_statuses;
    tools::write_stdout(text.data(), text.size());
}

} // namespace standin
