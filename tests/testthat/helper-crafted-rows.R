# Doubles whose keys all share their place in a table of up to 2^15 slots
# under the zero key: y = (k xor value) times the multiplier is the same in
# its top 15 bits. Words as four 16-bit limbs, least first, mod 2^64.
limbs <- function(hex) rev(strtoi(substring(hex, c(1, 5, 9, 13), c(4, 8, 12, 16)), 16L))
mulMod <- function(a, b) {
  r <- numeric(4)
  for (i in 1:4) for (j in 1:(5 - i)) r[i + j - 1] <- r[i + j - 1] + a[i] * b[j]
  for (i in 1:3) { r[i + 1] <- r[i + 1] + r[i] %/% 65536; r[i] <- r[i] %% 65536 }
  r[4] <- r[4] %% 65536
  r
}
subMod <- function(a, b) { r <- a - b; for (i in 1:3) if (r[i] < 0) { r[i] <- r[i] + 65536; r[i + 1] <- r[i + 1] - 1 }; r[4] <- r[4] %% 65536; r }
collidingDoubles <- function(n) {
  value <- limbs("a4093822299f31d0")
  mult <- limbs("13198a2e03707345")  # the zero key's state word, made odd
  inv <- mult
  for (it in 1:6) inv <- mulMod(inv, subMod(c(2, 0, 0, 0), mulMod(mult, inv)))
  stopifnot(identical(mulMod(mult, inv), c(1, 0, 0, 0)))
  out <- numeric(0)
  j <- 0
  while (length(out) < n) {
    # products 2^20 apart, below 2^49: one place among 2^15
    y <- mulMod(c(0, (j * 16) %% 65536, (j * 16) %/% 65536, 0), inv)
    k <- bitwXor(y, value)
    bytes <- as.raw(c(rbind(k %% 256, k %/% 256)))
    v <- readBin(bytes, "double")
    if (!is.nan(v) && v != 0) out <- c(out, v)
    j <- j + 1
  }
  out
}
