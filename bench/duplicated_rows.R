# duplicatedRows() (hashed) and the ordered set of row views against base R
# and the duplicate finders R users pick instead, on matrices and data
# frames, then rowGroups() against collapse and vctrs, then rows crafted to collide against random
# rows. Run from the repository root with the package and
# the peers (Config/Needs/bench in DESCRIPTION) installed:
#   Rscript bench/duplicated_rows.R
# BENCH_QUICK=1 times fewer iterations.
library(Brolvane)
library(bench)

asFrame <- function(x) if (is.data.frame(x)) x else as.data.frame(x)
peers <- list(
  Brolvane = function(x) duplicatedRows(x),
  ordered_set = function(x) .Call(Brolvane:::C_dupRowNumMat, x, FALSE),
  base = function(x) as.vector(duplicated(x)),
  kit = function(x) kit::fduplicated(x),
  # collapse on qDF() of a matrix, on a data frame as it is
  collapse = function(x) collapse::fduplicated(if (is.data.frame(x)) x else collapse::qDF(x)),
  # flags every row of a repeated group, the first too: timed, not checked
  vctrs = function(x) vctrs::vec_duplicate_detect(asFrame(x)),
  data.table = function(x) duplicated(data.table::as.data.table(x))
)

# n / 2 distinct rows, each drawn once, then n / 2 draws again among them
halfRepeated <- function(n, p) {
  u <- matrix(rnorm(n / 2 * p), n / 2)
  u[sample(c(seq_len(n / 2), sample(n / 2, n / 2, replace = TRUE))), ]
}

set.seed(2026)
shapes <- list(
  "1e3 x 2, ten levels" = matrix(sample(10, 2e3, replace = TRUE) + 0, 1e3),
  "1e5 x 3, ten levels" = matrix(sample(10, 3e5, replace = TRUE) + 0, 1e5),
  "1e5 x 3 integer, ten levels" = matrix(sample(10L, 3e5, replace = TRUE), 1e5),
  "1e5 x 3 logical" = matrix(sample(c(TRUE, FALSE, NA), 3e5, replace = TRUE), 1e5),
  "1e6 x 2 integer, 100 levels" = matrix(sample(100L, 2e6, replace = TRUE), 1e6),
  "1e5 x 20 logical" = matrix(runif(2e6) < 0.1, 1e5),
  "1e6 x 2, round(runif(), 3)" = matrix(round(runif(2e6), 3), 1e6),
  "1e5 x 20, half repeat" = halfRepeated(1e5, 20),
  "1e4 x 200, half repeat" = halfRepeated(1e4, 200),
  "1e6 x 10, half repeat" = halfRepeated(1e6, 10),
  "1e4 x 200, all distinct" = matrix(rnorm(2e6), 1e4),
  "2e4 x 1000, all distinct" = matrix(rnorm(2e7), 2e4),
  "1e7 x 1, sample(1e6, 1e7, TRUE)" = matrix(as.double(sample(1e6, 1e7, TRUE))),
  "df 1e6: integer, factor, double" = data.frame(
    i = sample(100L, 1e6, TRUE), f = factor(sample(letters, 1e6, TRUE)),
    d = round(runif(1e6), 2)),
  "df 1e4 x 200, all distinct" = as.data.frame(matrix(rnorm(2e6), 1e4)),
  "1e4 x 1, half repeat" = matrix(halfRepeated(1e4, 1)),
  "df 1e4: one double, all distinct" = data.frame(d = rnorm(1e4)),
  # few rows of several columns, set apart by their leading column; one
  # integer column of too many values for a place each
  "1e4 x 2, all distinct" = matrix(rnorm(2e4), 1e4),
  "df 1e4: integers drawn from 1e6" = data.frame(i = sample(1e6, 1e4, TRUE)),
  # a model matrix of two factors and a covariate of eight values (not whole
  # numbers) and its square: 200 distinct rows
  "1e6 x 11 model matrix, 200 distinct" = local({
    cov <- data.frame(f1 = factor(sample(5, 1e6, TRUE)), f2 = factor(sample(5, 1e6, TRUE)),
                      x = sample(8, 1e6, TRUE) / 4)
    unname(model.matrix(~ f1 + f2 + x + I(x^2), cov))
  }),
  "1e6 x 1, 500 values" = matrix(sample(rnorm(500), 1e6, TRUE))
)
# the ordered set takes minutes on this one, and takes only double matrices
slowForTree <- c("1e7 x 1, sample(1e6, 1e7, TRUE)")
# base pastes each row: seconds a call
slowForBase <- c("1e6 x 11 model matrix, 200 distinct")
quick <- nzchar(Sys.getenv("BENCH_QUICK"))

# Checks every method against `want` (as `asFlags` reads its result), times
# them on x, and adds how many times faster than each method in `versus`
# (and than the fastest of them). A small input, whose call takes
# microseconds, is timed over many iterations in five rounds, the methods
# side by side in each, and the median of the rounds' medians taken.
compare <- function(fns, x, nm, want, asFlags, versus, unchecked = "vctrs") {
  for (f in setdiff(names(fns), unchecked))
    if (!identical(asFlags(fns[[f]](x)), want)) warning(f, " disagrees on ", nm)
  small <- NROW(x) * NCOL(x) <= 1e5
  rounds <- lapply(seq_len(if (small && !quick) 5 else 1), function(r) do.call(bench::mark, c(
    lapply(names(fns), function(f) bquote(fns[[.(f)]](x))),
    list(check = FALSE, min_iterations = if (small && !quick) 500 else 3,
         max_iterations = if (quick) 5 else if (small) 2000 else 20, filter_gc = FALSE)
  )))
  m <- rounds[[1]]
  median_ms <- apply(matrix(sapply(rounds, function(m) as.numeric(m$median)), length(fns)), 1, median) * 1e3
  r <- data.frame(shape = nm, method = names(fns), median_ms = median_ms,
                  mem = format(m$mem_alloc))
  for (v in versus)
    r[[paste0("vs_", v)]] <- round(r$median_ms[r$method == v] / r$median_ms, 2)
  r$vs_fastest_peer <- round(min(r$median_ms[r$method %in% versus]) / r$median_ms, 2)
  r$median_ms <- signif(r$median_ms, 3)
  r
}

res <- do.call(rbind, lapply(names(shapes), function(nm) {
  x <- shapes[[nm]]
  fns <- peers
  if (nm %in% slowForTree || !is.double(x)) fns$ordered_set <- NULL
  if (is.data.frame(x) || ncol(x) > 200 || nm %in% slowForBase) fns$base <- NULL  # base pastes rows: minutes
  compare(fns, x, nm, unname(duplicatedRows(x)), as.vector,
          c("kit", "collapse", "vctrs", "data.table"))
}))
print(res, row.names = FALSE)

groupers <- list(
  Brolvane = function(x) rowGroups(x),
  collapse = function(x) collapse::group(if (is.data.frame(x)) x else collapse::qDF(x)),
  vctrs = function(x) vctrs::vec_group_id(asFrame(x))
)
gnames <- c("1e5 x 3, ten levels", "1e6 x 2, round(runif(), 3)", "1e5 x 20, half repeat",
            "1e7 x 1, sample(1e6, 1e7, TRUE)", "df 1e6: integer, factor, double",
            "1e4 x 1, half repeat", "df 1e4: one double, all distinct", "df 1e4 x 200, all distinct",
            "1e6 x 11 model matrix, 200 distinct", "1e6 x 1, 500 values")
gres <- do.call(rbind, lapply(gnames, function(nm) {
  x <- shapes[[nm]]
  compare(groupers, x, nm, as.vector(rowGroups(x)), function(g) as.vector(unclass(g)) + 0L,
          c("collapse", "vctrs"), unchecked = NULL)
}))
print(gres, row.names = FALSE)

# Rows crafted to collide, against random rows of the same shape (crafted
# time / random time, lower is better; the aim is below 5). The hash is keyed
# per process, so an attacker without the key has only what the hash does
# without it:
# - "sign chain": rows that differ in the sign bit of one column and in the
#   sign and bit 31 of the next, or bit 31 only, in chains that cancel. A
#   multiplication by a constant carries a flipped top bit through unchanged,
#   so a hash that folds a column in by one (as this one once did) gives all
#   2^(p - 1) rows of a chain one hash whatever its key. Scanned here with the
#   real key.
# - "zero key": with the key fixed to zero (BROLVANE_ROW_KEY=0 when the
#   package loads, in a child process), rows whose last column is the double
#   whose bits are the hash's value word all hash alike; the probe budget
#   must send them to a fresh key (and a second flood to the sort). The
#   same rows with the real key too.
#   And one column of 32768 doubles whose keys, under the zero key, all
#   share one place in the table of a column of few rows.
flipBit <- function(x, bit, flip) {
  r <- writeBin(as.double(x), raw())
  at <- ((seq_along(x) - 1L) * 8L + bit %/% 8L + 1L)[flip]
  r[at] <- xor(r[at], as.raw(bitwShiftL(1L, bit %% 8L)))
  readBin(r, "double", length(x))
}
signChain <- function(n, p) {
  variants <- 2^(p - 1)
  base <- matrix(runif(ceiling(n / variants) * p, 1, 2), ncol = p)
  x <- base[rep(seq_len(nrow(base)), each = variants), , drop = FALSE][seq_len(n), , drop = FALSE]
  v <- (seq_len(n) - 1) %% variants
  # the difference carried: none, or the top bit and bit 31 after a column
  carried <- rep(FALSE, n)
  for (j in seq_len(p)) {
    toggle <- if (j < p) bitwAnd(v %/% 2^(j - 1), 1L) == 1L else carried
    x[, j] <- flipBit(flipBit(x[, j], 63L, toggle), 31L, carried)
    carried <- xor(carried, toggle)
  }
  x
}
craftedCode <- quote({
  # doubles that share one place in the table under the zero key, as the
  # tests build them
  source("tests/testthat/helper-crafted-rows.R", local = TRUE)
  fold <- readBin(as.raw(c(0xd0, 0x31, 0x9f, 0x29, 0x22, 0x38, 0x09, 0xa4)), "double")
  set.seed(11)
  n <- 1e6
  pairs <- list(cbind(round(runif(n), 3) + 1000 * round(runif(n), 3), fold),
                matrix(round(runif(2 * n), 3), n))
  rows <- list(cbind(matrix(rnorm(9 * n), n), fold), matrix(rnorm(10 * n), n))
  frame <- list(data.frame(i = sample(100L, n, TRUE), f = factor(sample(letters, n, TRUE)), d = fold),
                data.frame(i = sample(100L, n, TRUE), f = factor(sample(letters, n, TRUE)),
                           d = round(runif(n), 2)))
  ratio <- function(nm, pair) {
    m <- bench::mark(duplicatedRows(pair[[1]]), duplicatedRows(pair[[2]]), check = FALSE,
                     min_iterations = 3, max_iterations = 10, filter_gc = FALSE)
    data.frame(input = nm, crafted_ms = signif(as.numeric(m$median[1]) * 1e3, 3),
               random_ms = signif(as.numeric(m$median[2]) * 1e3, 3),
               crafted_vs_random = round(as.numeric(m$median[1] / m$median[2]), 2))
  }
  column <- list(matrix(collidingDoubles(2^15)), matrix(runif(2^15)))
  rbind(ratio("zero-key rows, 1e6 x 2", pairs), ratio("zero-key rows, 1e6 x 10", rows),
        ratio("zero-key rows, df 1e6: integer, factor, double", frame),
        ratio("zero-key rows, 32768 x 1", column))
})
ratio1 <- function(nm, crafted, random) {
  m <- bench::mark(duplicatedRows(crafted), duplicatedRows(random), check = FALSE,
                   min_iterations = 3, max_iterations = 10, filter_gc = FALSE)
  data.frame(input = nm, crafted_ms = signif(as.numeric(m$median[1]) * 1e3, 3),
             random_ms = signif(as.numeric(m$median[2]) * 1e3, 3),
             crafted_vs_random = round(as.numeric(m$median[1] / m$median[2]), 2))
}
set.seed(5)
chains <- rbind(
  ratio1("sign chains, 1e6 x 10 (real key)", signChain(1e6, 10), matrix(runif(1e7, 1, 2), 1e6)),
  ratio1("sign chains, 1e5 x 20 (real key)", signChain(1e5, 20), matrix(runif(2e6, 1, 2), 1e5)))
realKey <- eval(craftedCode)
realKey$input <- sub("zero-key rows", "zero-key rows, real key", realKey$input)
codeFile <- tempfile(fileext = ".rds")
saveRDS(craftedCode, codeFile)
zeroOut <- system2(file.path(R.home("bin"), "Rscript"),
                   c("-e", shQuote(sprintf(
                     "library(Brolvane); saveRDS(eval(readRDS('%s')), '%s')", codeFile, codeFile))),
                   env = "BROLVANE_ROW_KEY=0", stdout = TRUE, stderr = TRUE)
zeroKey <- readRDS(codeFile)
zeroKey$input <- sub("zero-key rows", "zero-key rows, zero key", zeroKey$input)
cres <- rbind(chains, realKey, zeroKey)
print(cres, row.names = FALSE)
rm(chains)

# memory: what R allocates for one scan (the result and the table; the
# inputs are made first)
set.seed(7)
d1 <- matrix(runif(1e7))
d2 <- matrix(runif(2e7), ncol = 2)
early <- matrix(runif(2e6), ncol = 2)
early[2, ] <- early[1, ]
flat <- matrix(1, 2, 5e6)
mem <- function(nm, expr) data.frame(shape = nm, mem_alloc = format(bench::bench_memory(expr)$mem_alloc))
mres <- rbind(
  mem("duplicatedRows, 1e7 distinct doubles (result 40 MB)", duplicatedRows(d1)),
  mem("rowGroups, 1e7 distinct doubles (result 40 MB)", rowGroups(d1)),
  mem("duplicatedRows, 1e7 x 2 distinct (result 40 MB)", duplicatedRows(d2)),
  mem("anyDuplicatedRows, a repeat at row 2 of 1e6 x 2", anyDuplicatedRows(early)),
  mem("duplicatedRows, 2 x 5e6", duplicatedRows(flat)))
print(mres, row.names = FALSE)
rm(d1, d2, early, flat)

# the same as Markdown tables, for the README
markdown <- function(res) {
  cat("\n| ", paste(names(res), collapse = " | "), " |\n|",
      paste(rep("---", ncol(res)), collapse = "|"), "|\n", sep = "")
  cat(paste0("| ", apply(res, 1, paste, collapse = " | "), " |"), sep = "\n")
}
markdown(res)
markdown(gres)
markdown(cres)
