# Turns the result lines of scripts/bench.sh into its table: medians over the
# rounds, ratios as the median of the ratios taken within each round, and the
# targets. Also writes the plot's data (reply size, calls/s of each client).
# Variables: rounds, seconds, cpus, machine, sizes, plotdata, have_call.

{
    delete f
    for (i = 1; i <= NF; i++) {
        eq = index($i, "=")
        if (eq)
            f[substr($i, 1, eq - 1)] = substr($i, eq + 1)
    }
    g = f["group"]; k = g SUBSEP f["mode"] SUBSEP f["size"] SUBSEP f["window"]
    if (g == "callgrind") {
        ir[f["mode"], f["size"], f["window"]] = f["ir"] / f["calls"]
    } else if (g == "memory") {
        memory[f["mode"], f["shape"], "size"] = f["size"]
        memory[f["mode"], f["shape"], "seconds"] = f["seconds"]
        memory[f["mode"], f["shape"], "peak"] = f["peak_kib"]
        memory[f["mode"], f["shape"], "held"] = f["held_kib"]
        have_memory = 1
    } else if (g == "allocs") {
        allocs[f["mode"]] = f["allocs"]
    } else if (g == "process") {
        # Time per run: smaller is better, kept as runs/s so that ratios read alike.
        val[k, f["round"], "rate"] = 1 / f["seconds"]
        val[k, f["round"], "user"] = f["user"]
        val[k, f["round"], "system"] = f["system"]
    } else {
        for (name in f)
            val[k, f["round"], name] = f[name]
    }
}

function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0)
        return ""
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

# Median over the rounds of one figure of one case.
function med(g, m, s, w, name,    a, n, r, key) {
    n = 0
    for (r = 1; r <= rounds; r++) {
        key = g SUBSEP m SUBSEP s SUBSEP w SUBSEP r SUBSEP name
        # A rate of 0 is a measurement without one full batch.
        if ((key in val) && (name != "rate" || val[key] + 0 > 0))
            a[++n] = val[key] + 0
    }
    return median(a, n)
}

# Median over the rounds of rate(a) / rate(b), both from the same round.
function ratio(g, ma, mb, s, w,    a, n, r, ka, kb) {
    n = 0
    for (r = 1; r <= rounds; r++) {
        ka = g SUBSEP ma SUBSEP s SUBSEP w SUBSEP r SUBSEP "rate"
        kb = g SUBSEP mb SUBSEP s SUBSEP w SUBSEP r SUBSEP "rate"
        if ((ka in val) && (kb in val) && val[ka] + 0 > 0 && val[kb] + 0 > 0)
            a[++n] = (val[ka] + 0) / (val[kb] + 0)
    }
    return median(a, n)
}

function size_name(s) {
    if (s >= 1048576 && s % 1048576 == 0) return (s / 1048576) " MiB"
    if (s >= 1024 && s % 1024 == 0) return (s / 1024) " KiB"
    return s " B"
}

function num(v, digits) {
    if (v == "") return "-"
    return sprintf("%." digits "f", v)
}

function rate(v) {
    if (v == "") return "-"
    return v >= 100 ? sprintf("%.0f", v) : sprintf("%.1f", v)
}

function target(ok, text, figure) {
    printf "  %-8s %s: %s\n", ok ? "[met]" : "[MISSED]", text, figure
    if (!ok) missed++
}

END {
    ns = split(sizes, S, " ")
    label["direct"] = "direct sd-bus (the limit)"
    label["template"] = "template"
    label["named"] = "named (Recv_Get_Status)"
    label["gdbus"] = "GDBus call_sync"
    label["sdbus-c++"] = "sdbus-c++ 1.2"
    nc = split("direct template named gdbus sdbus-c++", C, " ")

    printf "libquendra benchmarks: %d rounds, each measurement at most %s s; CPUs (taskset): %s\n",
        rounds, seconds, cpus
    printf "machine: %s\n", machine
    print "Medians over the rounds; each ratio is the median of the ratios taken within a round."
    print ""

    printf "%-28s", "Blocking calls/s"
    for (i = 1; i <= ns; i++) printf "%9s", size_name(S[i])
    print ""
    for (c = 1; c <= nc; c++) {
        printf "  %-26s", label[C[c]]
        for (i = 1; i <= ns; i++) printf "%9s", rate(med("blocking", C[c], S[i], 0, "rate"))
        print ""
    }
    np = split("template:direct named:direct direct:gdbus template:gdbus template:sdbus-c++", P, " ")
    for (p = 1; p <= np; p++) {
        split(P[p], ab, ":")
        printf "  %-26s", ab[1] " / " ab[2]
        for (i = 1; i <= ns; i++) printf "%9s", num(ratio("blocking", ab[1], ab[2], S[i], 0), 3)
        print ""
    }
    print ""

    print "Per blocking call, us: wall time, and CPU time of the client, the bus daemon, the service"
    printf "  %-26s %8s %8s %8s %8s %8s\n", "", "size", "wall", "client", "daemon", "service"
    for (c = 1; c <= nc; c++)
        for (i = 1; i <= ns; i++) {
            if (S[i] != 64 && S[i] != 4096 && S[i] != 1048576) continue
            r = med("blocking", C[c], S[i], 0, "rate")
            printf "  %-26s %8s %8s %8s %8s %8s\n", label[C[c]], size_name(S[i]), r == "" ? "-" : num(1e6 / r, 1),
                num(med("blocking", C[c], S[i], 0, "client_us"), 1),
                num(med("blocking", C[c], S[i], 0, "daemon_us"), 1),
                num(med("blocking", C[c], S[i], 0, "service_us"), 1)
        }
    print ""

    nw = split("1 16 256", W, " ")
    printf "%-28s", "Non-blocking calls/s, 64 B"
    for (i = 1; i <= nw; i++) printf "%12s", W[i] " pending"
    print ""
    printf "  %-26s", "direct sd-bus"
    for (i = 1; i <= nw; i++) printf "%12s", rate(med("async", "async-direct", 64, W[i], "rate"))
    print ""
    printf "  %-26s", "template_async"
    for (i = 1; i <= nw; i++) printf "%12s", rate(med("async", "async-lib", 64, W[i], "rate"))
    print ""
    printf "  %-26s", "template_async / direct"
    for (i = 1; i <= nw; i++) printf "%12s", num(ratio("async", "async-lib", "async-direct", 64, W[i]), 3)
    print ""
    printf "  %-26s", "client CPU us, direct"
    for (i = 1; i <= nw; i++) printf "%12s", num(med("async", "async-direct", 64, W[i], "client_us"), 2)
    print ""
    printf "  %-26s", "client CPU us, library"
    for (i = 1; i <= nw; i++) printf "%12s", num(med("async", "async-lib", 64, W[i], "client_us"), 2)
    print ""
    print ""

    nk = split("64 4096 1048576", K, " ")
    printf "%-28s", "Reply check, checks/s"
    for (i = 1; i <= nk; i++) printf "%12s", size_name(K[i])
    print ""
    printf "  %-26s", "bare Jansson parse"
    for (i = 1; i <= nk; i++) printf "%12s", rate(med("check", "check-jansson", K[i], 0, "rate"))
    print ""
    printf "  %-26s", "check_call_successful"
    for (i = 1; i <= nk; i++) printf "%12s", rate(med("check", "check-lib", K[i], 0, "rate"))
    print ""
    printf "  %-26s", "time, check / Jansson"
    for (i = 1; i <= nk; i++) {
        q = ratio("check", "check-jansson", "check-lib", K[i], 0)
        check_ratio[K[i]] = q
        printf "%12s", num(q, 3)
    }
    print ""
    print ""

    print "Whole processes, one call at 64 B (hyperfine; ms per run, user and system CPU ms)"
    nq = split((have_call ? "quendra-call " : "") "busctl gdbus-call", Q, " ")
    for (i = 1; i <= nq; i++) {
        r = med("process", Q[i], 64, 0, "rate")
        printf "  %-26s %8s %8s %8s", Q[i], r == "" ? "-" : num(1e3 / r, 2),
            num(med("process", Q[i], 64, 0, "user") * 1e3, 2), num(med("process", Q[i], 64, 0, "system") * 1e3, 2)
        if (Q[i] != "busctl")
            printf "   time / busctl: %s", num(ratio("process", "busctl", Q[i], 64, 0), 3)
        print ""
    }
    if (!have_call)
        print "  quendra-call: not built (tools/call/ is missing), row skipped"
    print ""

    print "Instructions per call in the client (callgrind)"
    printf "  %-26s %12s %12s %12s %9s %9s\n", "", "direct", "template", "named", "t/direct", "n/direct"
    for (i = 1; i <= nk; i++) {
        d = ir["direct", K[i], 0]; t = ir["template", K[i], 0]; n = ir["named", K[i], 0]
        printf "  %-26s %12s %12s %12s %9s %9s\n", "blocking, " size_name(K[i]), num(d, 0), num(t, 0), num(n, 0),
            d ? num(t / d, 4) : "-", d ? num(n / d, 4) : "-"
        if (d) { ir_ratio[K[i]] = t / d > n / d ? t / d : n / d }
    }
    for (i = 1; i <= nw; i++) {
        d = ir["async-direct", 64, W[i]]; t = ir["async-lib", 64, W[i]]
        printf "  %-26s %12s %12s %12s %9s\n", "non-blocking, " W[i] " pending", num(d, 0), num(t, 0), "",
            d ? num(t / d, 4) : "-"
    }
    print ""

    own_blocking = allocs["template"] - allocs["direct"] + 1
    own_named = allocs["named"] - allocs["direct"] + 1
    own_async = allocs["async-lib"] - allocs["async-direct"]
    print "Heap allocations per call in the client (counting allocator)"
    printf "  blocking: direct %s (its reply copy included), template %s, named %s: the library's own %s and %s\n",
        num(allocs["direct"], 2), num(allocs["template"], 2), num(allocs["named"], 2), num(own_blocking, 2),
        num(own_named, 2)
    printf "  non-blocking, 1 pending: direct %s, template_async %s: the library's own %s (the call record)\n",
        num(allocs["async-direct"], 2), num(allocs["async-lib"], 2), num(own_async, 2)
    print ""

    nm = split("stream call jansson library", M, " ")
    mlabel["stream"] = "request check (quendra-call)"
    mlabel["call"] = "quendra-call, whole process"
    mlabel["jansson"] = "Jansson json_loadb (replaced)"
    mlabel["library"] = "reply check (the library)"
    nsh = split("zeros objects string", SH, " ")
    shlabel["zeros"] = "[0,0,...]"; shlabel["objects"] = "[{},{},...]"; shlabel["string"] = "[\"xx...\"]"
    if (have_memory) {
        print "Checking one large text: peak resident memory (the text included), memory held per byte"
        print "of text, time per MiB; each check in a process of its own"
        printf "  %-30s %-12s %8s %9s %9s %8s %8s\n", "", "shape", "size", "peak MiB", "bound MiB", "held B/B", "ms/MiB"
        for (m = 1; m <= nm; m++)
            for (i = 1; i <= nsh; i++) {
                key = M[m] SUBSEP SH[i]
                if (!((key SUBSEP "size") in memory)) continue
                size = memory[key, "size"]; mib = size / 1048576
                bound = (M[m] == "stream" || M[m] == "call") ? num(3 * mib + 32, 1) : ""
                printf "  %-30s %-12s %8s %9s %9s %8s %8s\n", mlabel[M[m]], shlabel[SH[i]], size_name(size),
                    num(memory[key, "peak"] / 1024, 1), bound, num(memory[key, "held"] * 1024 / size, 2),
                    num(memory[key, "seconds"] * 1000 / mib, 1)
            }
        print ""
    }

    print "Targets"
    worst = ""; at = ""
    for (i = 1; i <= ns; i++)
        for (p = 1; p <= 2; p++) {
            q = ratio("blocking", p == 1 ? "template" : "named", "direct", S[i], 0)
            if (q != "" && (worst == "" || q < worst)) { worst = q; at = (p == 1 ? "template" : "named") ", " size_name(S[i]) }
        }
    target(worst != "" && worst >= 0.97, "blocking calls/s >= 0.97 x direct sd-bus, every size", "lowest " num(worst, 3) " (" at ")")
    worst = ""; at = ""
    for (i = 1; i <= nk; i++)
        if (K[i] in ir_ratio && (worst == "" || ir_ratio[K[i]] > worst)) { worst = ir_ratio[K[i]]; at = size_name(K[i]) }
    target(worst != "" && worst <= 1.01, "blocking instructions per call <= 1.01 x direct sd-bus", "highest " num(worst, 4) " (" at ")")
    worst = ""; at = ""
    for (i = 1; i <= nw; i++) {
        q = ratio("async", "async-lib", "async-direct", 64, W[i])
        if (q != "" && (worst == "" || q < worst)) { worst = q; at = W[i] " pending" }
    }
    target(worst != "" && worst >= 0.97, "non-blocking calls/s >= 0.97 x direct sd-bus, every window", "lowest " num(worst, 3) " (" at ")")
    q = ratio("blocking", "template", "gdbus", 64, 0)
    target(q != "" && q >= 2, "blocking calls/s >= 2 x GDBus at 64 B", num(q, 2))
    q = ratio("blocking", "template", "gdbus", 4096, 0)
    target(q != "" && q >= 1.8, "blocking calls/s >= 1.8 x GDBus at 4 KiB", num(q, 2))
    worst = ""; at = ""
    for (i = 1; i <= nk; i++)
        if (check_ratio[K[i]] != "" && (worst == "" || check_ratio[K[i]] > worst)) { worst = check_ratio[K[i]]; at = size_name(K[i]) }
    target(worst != "" && worst <= 1.03, "reply check time <= 1.03 x bare Jansson parse", "highest " num(worst, 3) " (" at ")")
    if (have_call) {
        q = ratio("process", "busctl", "quendra-call", 64, 0)
        target(q != "" && q <= 1.0, "quendra-call no slower than busctl call", "time ratio " num(q, 3))
    } else {
        print "  [skipped] quendra-call no slower than busctl call: quendra-call is not built"
    }
    if (have_memory) {
        worst = ""; at = ""; allowed = ""
        for (m = 1; m <= 2; m++)
            for (i = 1; i <= 2; i++) {
                key = M[m] SUBSEP SH[i]
                if (!((key SUBSEP "size") in memory)) continue
                q = memory[key, "peak"] / 1024 / (3 * memory[key, "size"] / 1048576 + 32)
                if (worst == "" || q > worst) {
                    worst = q; at = mlabel[M[m]] ", " shlabel[SH[i]]
                    peak = memory[key, "peak"] / 1024; allowed = 3 * memory[key, "size"] / 1048576 + 32
                }
            }
        target(worst != "" && worst <= 1, "request check peak memory <= 3 x request + 32 MiB, both shapes",
            "highest " num(peak, 1) " MiB of " num(allowed, 1) " (" at ")")
    }
    # sd-bus grows a buffer now and then, so counts per call are not whole
    # numbers and move by a few hundredths from run to run; a second
    # allocation of the library's own would add a whole one.
    target(own_blocking + 0 <= 1.05 && own_named + 0 <= 1.05,
        "one heap allocation of the library's own per blocking call", num(own_blocking, 2))
    printf "%d target(s) missed\n", missed

    # Per size: the median calls/s of each client, then each one's ratio to direct sd-bus.
    for (i = 1; i <= ns; i++) {
        printf "%d", S[i] > plotdata
        for (c = 1; c <= nc; c++) {
            r = med("blocking", C[c], S[i], 0, "rate")
            printf " %s", (r == "" ? "NaN" : r) > plotdata
        }
        for (c = 2; c <= nc; c++) {
            r = ratio("blocking", C[c], "direct", S[i], 0)
            printf " %s", (r == "" ? "NaN" : r) > plotdata
        }
        printf "\n" > plotdata
    }
    close(plotdata)
}
