# Makes quendra-call's OPERATION --help texts from quendra-operations(7):
# each section headed ".SS INTERFACE MEMBER (NAME)" of the page's source
# becomes NAME's text, its roff read as plain text (paragraphs wrapped at 78
# columns, .TP items as a tag and an indented body, examples as they are), so
# that the page and the program say one thing.
# Usage: awk -v out=HEADER -f operation_help.awk quendra-operations.7.in

# A roff line's escapes as plain text.
function plain(text) {
    gsub(/\\f[BIRP]/, "", text)
    gsub(/\\\(dq/, "\"", text)
    gsub(/\\\(aq/, "'", text)
    gsub(/\\-/, "-", text)
    gsub(/\\&/, "", text)
    gsub(/\\e/, "\\\\", text)
    return text
}

# The arguments of a font macro (".B a b", ".BR \"a b\" ,") joined: with
# blanks for .B and .I, without for the alternating ones.
function macro_text(line, joined,    rest, out, arg, n) {
    rest = line
    sub(/^\.[A-Z]+[ \t]*/, "", rest)
    out = ""
    n = 0
    while (length(rest) > 0) {
        sub(/^[ \t]+/, "", rest)
        if (rest == "")
            break
        if (substr(rest, 1, 1) == "\"") {
            arg = substr(rest, 2)
            if (index(arg, "\"") > 0) {
                rest = substr(arg, index(arg, "\"") + 1)
                arg = substr(arg, 1, index(arg, "\"") - 1)
            } else {
                rest = ""
            }
        } else {
            arg = rest
            sub(/[ \t].*/, "", arg)
            rest = substr(rest, length(arg) + 1)
        }
        out = out (n > 0 && joined ? " " : "") arg
        n++
    }
    return plain(out)
}

# Words of the paragraph being gathered go out wrapped, after `indent` blanks.
function flush_words(    i, n, words, line, pad) {
    if (pending == "")
        return
    pad = sprintf("%" indent "s", "")
    n = split(pending, words, /[ \t]+/)
    line = ""
    for (i = 1; i <= n; i++) {
        if (words[i] == "")
            continue
        if (line != "" && length(pad line " " words[i]) > 78) {
            text = text pad line "\n"
            line = ""
        }
        line = line == "" ? words[i] : line " " words[i]
    }
    if (line != "")
        text = text pad line "\n"
    pending = ""
}

function add_words(words) {
    pending = pending == "" ? words : pending " " words
}

function paragraph() {
    flush_words()
    if (text != "" && substr(text, length(text) - 1) != "\n\n")
        text = text "\n"
    indent = 0
}

function end_section() {
    if (name == "")
        return
    flush_words()
    sub(/\n+$/, "\n", text)
    printf "    {\"%s\", R\"help(%s)help\"},\n", name, text > out
    name = ""
}

BEGIN {
    print "// Made by tools/call/operation_help.awk from docs/quendra-operations.7.in: each" > out
    print "// operation's section of the manual page, as OPERATION --help prints it." > out
    print "#pragma once" > out
    print "" > out
    print "namespace call {" > out
    print "" > out
    print "struct operation_help {" > out
    print "    const char *name;" > out
    print "    const char *text;" > out
    print "};" > out
    print "" > out
    print "constexpr operation_help operation_helps[] = {" > out
}

/^\.S[SH] / {
    end_section()
    if ($0 ~ /^\.SS .*\([a-z.-]+\)$/) {
        name = $0
        sub(/.*\(/, "", name)
        sub(/\)$/, "", name)
        text = ""
        pending = ""
        indent = 0
        tag_next = 0
        verbatim = 0
        examples = 0
    }
    next
}

name == "" { next }

verbatim && /^\.EE/ { verbatim = 0; next }
verbatim { text = text "    " plain($0) "\n"; next }

/^\.EX/ {
    flush_words()
    if (!examples++)
        text = text "Example, a request (>) and its reply (<):\n"
    verbatim = 1
    next
}
/^\.(PP|LP|P)$/ { paragraph(); next }
# A list's items follow each other; a blank line parts them from prose, but
# for the line that introduces them.
/^\.TP/ {
    flush_words()
    if (indent == 0 && text !~ /:\n$/)
        paragraph()
    tag_next = 1
    next
}

{
    if ($0 ~ /^\.(B|I)( |$)/)
        line = macro_text($0, 1)
    else if ($0 ~ /^\.(BR|RB|BI|IB|IR|RI)( |$)/)
        line = macro_text($0, 0)
    else if ($0 ~ /^\./)
        next # .in, .TQ and the like: layout only
    else
        line = plain($0)
    if (tag_next) {
        text = text "  " line "\n"
        tag_next = 0
        indent = 6
    } else {
        add_words(line)
    }
}

END {
    end_section()
    print "};" > out
    print "" > out
    print "} // namespace call" > out
}
