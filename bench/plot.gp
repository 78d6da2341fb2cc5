# ns/op against N per engine: insert A, find A and associate, dense and
# sparse keys. Call: gnuplot -e "csv='results.csv'; png='out.png'" plot.gp
if (!exists("csv")) csv = 'bench/results/results.csv'
if (!exists("png")) png = 'bench/results/ns_per_op.png'

set terminal pngcairo size 1500,900 font ",10"
set output png
set datafile separator ","
set logscale x
set logscale y
set format x "10^{%L}"
set xlabel "N (keys per type)"
set ylabel "ns/op"
set grid
set key top left

engines = "adb floor glib std_sets std_pairs boost_sets boost_pairs sqlite"
phases = "insert_a find_a associate"
keysets = "dense sparse"
series(k, e, p) = sprintf("< grep ',%s,%s,%s,' '%s'", k, e, p, csv)

set multiplot layout 2,3 title "ns/op against N (lower is better)"
do for [k in keysets] {
  do for [i = 1:3] {
    p = word(phases, i)
    set title sprintf("%s, %s keys", p, k) noenhanced
    plot for [e in engines] series(k, e, p) using 1:5 with linespoints lw 2 title e
  }
}
unset multiplot
