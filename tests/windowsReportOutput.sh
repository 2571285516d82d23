#!/bin/sh
# psnr-report.exe, run under wine, writes the Linux psnr-report's bytes: the page, standard error
# and the exit status, for psnr-batch records in each format (awkward paths, failures, a byte
# that is not UTF-8), psnr-video records with chroma and a run drawn as an envelope, standard
# input, and the usage errors and malformed records.
#   windowsReportOutput.sh WINE_TOOL LINUX_TOOL
# WINE_TOOL runs psnr-report.exe (build-mingw/tests/psnr-report-emulated); LINUX_TOOL is a
# psnr-report built for Linux from the same sources.
set -u
absolute() { printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"; }
wine_tool=$(absolute "$1") linux_tool=$(absolute "$2")
if [ ! -x "$linux_tool" ]; then
  echo "no Linux psnr-report to compare with (configure with -DPSNR_LINUX_TOOL=/path/to/psnr, beside which it lies)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

printf 'a\\tb.pgm\tref.pgm\t42.1067\t49192\t12288\t\t\nsame.pgm\tref.pgm\tinf\t0\t12288\t\t\ncaf\303\251\377.pgm\tr.pgm\t28.1308\t800\t8\t\t\nmissing.pgm\tr.pgm\t\t\t\ttest\tPGM::readPGM: Could not open file\n' > batch.tsv
printf 'test,reference,psnr,sse,samples,failed,message\r\n"with ""quotes"", and\r\na line",ref.pgm,48.1308,8,8,,\r\nx.pgm,y.pgm,,,,sizes,Pictures do'"'"'t have the same size!\r\n' > batch.csv
printf '{"test":"</script>.pgm","reference":"\\udcff.pgm","psnr":"42.1067","sse":49192,"samples":12288}\n' > batch.jsonl
printf 'frame,y_psnr,y_sse,y_samples,u_psnr,u_sse,u_samples,v_psnr,v_sse,v_samples,psnr,sse,samples\n0,42.1067,49192,12288,inf,0,3072,48.1308,8,8,43.0773,49200,15368\n1,inf,0,12288,inf,0,3072,inf,0,8,inf,0,15368\n' > video.csv
awk 'BEGIN { for (f = 0; f < 2000; f++) { s = 1000 + (f * 7919) % 30000;
  printf "{\"frame\":%d,\"y_psnr\":\"%.4f\",\"y_sse\":%d,\"y_samples\":3072,\"psnr\":\"%.4f\",\"sse\":%d,\"samples\":3072}\n",
    f, 10 * log(65025 * 3072 / s) / log(10), s, 10 * log(65025 * 3072 / s) / log(10), s } }' > long.jsonl
printf '{"test":"a","reference":"b","psnr":"42.1067","sse":"49192","samples":12288}\n' > string.jsonl
printf '{"test":"a","reference":"b","psnr":"42.1067","sse":49192,' > cut.jsonl
printf 'a\tb\t42.1068\t49192\t12288\t\t\n' > lie.tsv

failures=0
compare() {  # ARGUMENTS...: the same bytes and status from both
  "$linux_tool" "$@" < batch.tsv > linux.out 2> linux.err
  echo $? > linux.status
  "$wine_tool" "$@" < batch.tsv > wine.out 2> wine.err
  echo $? > wine.status
  for stream in out err status; do
    if ! cmp -s "linux.$stream" "wine.$stream"; then
      echo "psnr-report $*: $stream differs (Linux, then wine):"
      od -c "linux.$stream" | head -5
      od -c "wine.$stream" | head -5
      failures=$((failures + 1))
    fi
  done
}
compare batch.tsv batch.csv batch.jsonl
compare --title 'a <b> & c' --label 'café' video.csv long.jsonl
compare --peak 1023 video.csv
compare --format csv batch.csv -
compare -
compare --help
compare
compare --peak 0 batch.tsv
compare --bogus
compare batch.tsv string.jsonl
compare cut.jsonl
compare lie.tsv
compare absent.tsv
[ "$(cat linux.status)" = 2 ] || { echo "the last comparison was not of an error"; failures=$((failures + 1)); }
echo "$failures comparisons differ"
[ "$failures" -eq 0 ]
