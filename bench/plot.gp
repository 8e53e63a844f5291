# Blocking calls/s against reply size for each client, and each client's
# ratio to direct sd-bus, from scripts/bench.sh. Set data (written by
# bench/report.awk), output (the PNG) and layout (how the processes ran).
set terminal pngcairo size 900,820 font "sans,10"
set output output
set multiplot layout 2,1 title "Blocking calls on a private bus (" . layout . ")" font ",12"
set logscale x 2
set xrange [48:1400000]
set xtics ("64 B" 64, "256 B" 256, "1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, \
           "256 KiB" 262144, "1 MiB" 1048576)
set grid xtics ytics mytics
set style line 1 lc rgb "#000000" lw 2 pt 7
set style line 2 lc rgb "#d62728" lw 2 pt 5
set style line 3 lc rgb "#ff7f0e" lw 2 pt 4 dt 2
set style line 4 lc rgb "#1f77b4" lw 2 pt 9
set style line 5 lc rgb "#2ca02c" lw 2 pt 11

set title "calls per second (median of the rounds)"
set logscale y
set ylabel "calls/s"
set format y "%.0f"
set key top right
plot data using 1:2 with linespoints ls 1 title "direct sd-bus", \
     data using 1:3 with linespoints ls 2 title "template", \
     data using 1:4 with linespoints ls 3 title "named operation", \
     data using 1:5 with linespoints ls 4 title "GDBus call\\_sync", \
     data using 1:6 with linespoints ls 5 title "sdbus-c++ 1.2"

set title "relative to direct sd-bus (median of the within-round ratios)"
set xlabel "reply size"
set ylabel "calls/s / direct sd-bus"
set format y "%.2f"
set yrange [0.25:2]
set ytics (0.25, 0.35, 0.5, 0.7, 1, 1.4, 2)
set key bottom right
plot data using 1:7 with linespoints ls 2 title "template", \
     data using 1:8 with linespoints ls 3 title "named operation", \
     data using 1:9 with linespoints ls 4 title "GDBus call\\_sync", \
     data using 1:10 with linespoints ls 5 title "sdbus-c++ 1.2", \
     0.97 with lines lc rgb "#808080" dt 3 title "0.97"
unset multiplot
