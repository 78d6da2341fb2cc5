# The benchmark's targets from results.csv, per configuration (N, keys):
#   - the lowest floor/adb over every phase (every phase at least as fast as
#     the design floor: >= 1.0), and the phase where it is;
#   - GLib, std and Boost over the library on associate, the walk and both
#     queries (lists), each of std and Boost as the faster of its two
#     designs in that phase (per-entry sets or one pair relation);
#   - the whole workload's time (every phase but destroy at N operations,
#     plus destroy) of the best peer design (one engine, not a mix of
#     phases) over the library's, and over the floor's (what the design
#     itself allows);
#   - peak memory floor/adb (the library at most the floor's: >= 1.0).
# Call: awk -f targets.awk results.csv
BEGIN {
    FS = ","
    np = split("insert_a insert_b find_a walk_a associate query_fwd query_bwd query_fwd_inplace query_bwd_inplace update_a remove_a destroy", ph, " ")
    ne = split("glib std_sets std_pairs boost_sets boost_pairs", peer, " ")
}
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
# The faster of a family's designs in one phase.
function best(c, fam, p,   a, b) {
    if (fam == "glib") return v[c, "glib", p]
    a = v[c, fam "_sets", p]; b = v[c, fam "_pairs", p]
    return a < b ? a : b
}
function ratios(c, p,   s, f, i) {
    split("glib std boost", f, " ")
    s = ""
    for (i = 1; i <= 3; i++) s = s sprintf("%s%.2f", i > 1 ? ", " : "", best(c, f[i], p) / v[c, "adb", p])
    return s
}
END {
    print "| N, keys | lowest floor/adb (phase) | associate glib, std, boost /adb | walk glib, std, boost /adb | query fwd (list) glib, std, boost /adb | query bwd (list) glib, std, boost /adb | workload best peer/adb | workload best peer/floor | memory floor/adb |"
    print "|---|---|---|---|---|---|---|---|---|"
    for (j = 1; j <= nc; j++) {
        c = cs[j]
        lo = 1e9; lp = ""
        for (i = 1; i <= np; i++) {
            if (v[c, "adb", ph[i]] <= 0) continue
            r = v[c, "floor", ph[i]] / v[c, "adb", ph[i]]
            if (r < lo) { lo = r; lp = ph[i] }
        }
        top = 0
        for (e = 1; e <= ne; e++) {
            t = total(c, peer[e])
            if (top == 0 || t < top) { top = t; bn = peer[e] }
        }
        printf "| %s, %s | %.2f (%s) | %s | %s | %s | %s | %.2f (%s) | %.2f | %.2f |\n", n[c], k[c], lo, lp,
            ratios(c, "associate"), ratios(c, "walk_a"), ratios(c, "query_fwd"), ratios(c, "query_bwd"),
            top / total(c, "adb"), bn, top / total(c, "floor"), mem[c, "floor"] / mem[c, "adb"]
    }
}
