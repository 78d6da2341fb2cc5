# The library's ns/op per phase against N, from results.csv: shows how each
# path grows with the work. Call: awk -v keys=dense -f growth.awk results.csv
BEGIN { FS = ","; if (keys == "") keys = "dense" }
NR > 1 && $3 == "adb" && $2 == keys && $4 != "destroy" && $4 != "destroy_per_entry" {
    if (!($1 in seen_n)) { seen_n[$1] = 1; ns[++nn] = $1 }
    if (!($4 in seen_p)) { seen_p[$4] = 1; ps[++np] = $4 }
    v[$1, $4] = $5
}
END {
    # N ascending
    for (i = 1; i <= nn; i++)
        for (j = i + 1; j <= nn; j++)
            if (ns[j] + 0 < ns[i] + 0) { t = ns[i]; ns[i] = ns[j]; ns[j] = t }
    printf "| phase (%s keys) |", keys
    for (i = 1; i <= nn; i++) printf " N = %s |", ns[i]
    printf "\n|---|"
    for (i = 1; i <= nn; i++) printf "---:|"
    printf "\n"
    for (j = 1; j <= np; j++) {
        printf "| %s |", ps[j]
        for (i = 1; i <= nn; i++) printf " %.0f |", v[ns[i], ps[j]]
        printf "\n"
    }
}
