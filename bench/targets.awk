# The issue's targets from results.csv, per configuration (N, keys):
#   - the lowest floor/adb over phases 1-9 (every phase at least as fast as
#     the design floor: >= 1.0), and the phase where it is;
#   - associate and the ordered walk: peer/adb for GLib, std and Boost (>= 1.0);
#   - the whole workload's time (phases 1-8 at N operations each, plus
#     destroy) of the best of GLib, std and Boost over the library's (>= 0.8);
#   - the same for the floor: what the design itself allows;
#   - peak memory floor/adb (the library at most the floor's: >= 1.0).
# Call: awk -f targets.awk results.csv
BEGIN { FS = ","; np = split("insert_a insert_b find_a walk_a associate query_fwd query_bwd remove_a destroy", ph, " ") }
NR > 1 {
    c = $1 " " $2
    if (!(c in seen)) { seen[c] = 1; cs[++nc] = c; n[c] = $1; k[c] = $2 }
    v[c, $3, $4] = $5
    mem[c, $3] = $6
}
function total(c, e,   t, i) {
    t = 0
    for (i = 1; i < np; i++) t += v[c, e, ph[i]] * n[c]
    return t + v[c, e, "destroy"]
}
END {
    print "| N, keys | lowest floor/adb (phase) | associate glib, std, boost /adb | walk glib, std, boost /adb | workload best peer/adb | workload best peer/floor | memory floor/adb |"
    print "|---|---|---|---|---|---|---|"
    for (j = 1; j <= nc; j++) {
        c = cs[j]
        lo = 1e9; lp = ""
        for (i = 1; i <= np; i++) {
            if (v[c, "adb", ph[i]] <= 0) continue
            r = v[c, "floor", ph[i]] / v[c, "adb", ph[i]]
            if (r < lo) { lo = r; lp = ph[i] }
        }
        best = 0
        split("glib std boost", peers, " ")
        as = ""; wk = ""
        for (p = 1; p <= 3; p++) {
            e = peers[p]
            t = total(c, e)
            if (best == 0 || t < best) { best = t; bn = e }
            as = as sprintf("%s%.2f", p > 1 ? ", " : "", v[c, e, "associate"] / v[c, "adb", "associate"])
            wk = wk sprintf("%s%.2f", p > 1 ? ", " : "", v[c, e, "walk_a"] / v[c, "adb", "walk_a"])
        }
        printf "| %s, %s | %.2f (%s) | %s | %s | %.2f (%s) | %.2f | %.2f |\n", n[c], k[c], lo, lp, as, wk,
            best / total(c, "adb"), bn, best / total(c, "floor"), mem[c, "floor"] / mem[c, "adb"]
    }
}
