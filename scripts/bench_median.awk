# Medians of the ratio lines of several rounds of one benchmark: each argument is the output of one
# round. A line counts when it holds "ratio"; lines match across rounds by their text with every
# number masked (the nth such line of a round with the nth of the others). Each number of the first
# round's line is replaced by the median of that number over the rounds, and every verdict
# "(target >= T: met|MISSED)" is decided again from the median of the figure before it. A ratio (a
# number printed with two decimals, or with decimals after "ratio" or "a/b") is followed by its range
# over the rounds, "[low-high]", where the rounds differ.
function mask(s) { gsub(/[0-9]+(\.[0-9]+)?/, "#", s); gsub(/ +/, " ", s); gsub(/: (met|MISSED)\)/, ": #)", s); return s }
# The range of number i of line k over the rounds, "low-high" with `digits` decimals; "" when they agree.
function range(k, i, digits,    r, v, lo, hi, n) {
  n = 0
  for (r = 1; r <= rounds; ++r) {
    if (!((k, r, i) in num)) continue
    v = num[k, r, i] + 0
    if (n++ == 0 || v < lo) lo = v
    if (n == 1 || v > hi) hi = v
  }
  if (n < 2 || sprintf("%." digits "f", lo) == sprintf("%." digits "f", hi)) return ""
  return sprintf("%." digits "f-%." digits "f", lo, hi)
}
function median(k, i,    n, r, v, a, j, t) {
  n = 0
  for (r = 1; r <= rounds; ++r) if ((k, r, i) in num) a[++n] = num[k, r, i] + 0
  for (j = 2; j <= n; ++j) { t = a[j]; v = j - 1; while (v > 0 && a[v] > t) { a[v + 1] = a[v]; --v } a[v + 1] = t }
  if (n == 0) return ""
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
FNR == 1 { ++rounds; delete seen }
/ratio/ {
  key = mask($0)
  occ = ++seen[key]
  k = key SUBSEP occ
  if (rounds == 1) { order[++lines] = k; text[k] = $0 }
  rest = $0; i = 0
  while (match(rest, /[0-9]+(\.[0-9]+)?/)) {
    num[k, rounds, ++i] = substr(rest, RSTART, RLENGTH)
    rest = substr(rest, RSTART + RLENGTH)
  }
}
END {
  for (l = 1; l <= lines; ++l) {
    k = order[l]; rest = text[k]; out = ""; i = 0; last = ""
    while (match(rest, /[0-9]+(\.[0-9]+)?/)) {
      original = substr(rest, RSTART, RLENGTH)
      m = median(k, ++i)
      dot = index(original, ".")
      digits = dot ? length(original) - dot : 0
      value = sprintf("%." digits "f", m)
      before = substr(rest, 1, RSTART - 1)
      # A verdict follows its target: decided by the figure that came before "(target >= ".
      if (before ~ /\(target >= $/) { target = m; figure = last } else { last = m }
      rest = substr(rest, RSTART + RLENGTH)
      if (before ~ /\(target >= $/ && match(rest, /^: (met|MISSED)\)/)) {
        verdict = figure + 0 >= target + 0 ? "met" : "MISSED"
        out = out before value ": " verdict ")"
        rest = substr(rest, RLENGTH + 1)
        if (verdict == "met") ++met; else ++missed
        continue
      }
      spread = digits == 2 || (digits > 0 && before ~ /(ratio|[a-z]\/[a-z])/) ? range(k, i, digits) : ""
      out = out before value (spread == "" ? "" : " [" spread "]")
    }
    print out rest
  }
  if (met + missed > 0) printf "targets (medians of %d rounds): %d met, %d missed\n", rounds, met, missed
}
