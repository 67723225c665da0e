# duplicatedRows() (hashed) and the ordered set of row views against base R
# and the duplicate finders R users pick instead, on matrices and data
# frames, then rowGroups() against collapse and vctrs. Run from the repository root with the package and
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
  collapse = function(x) duplicated(collapse::group(if (is.data.frame(x)) x else collapse::qDF(x))),
  vctrs = function(x) vctrs::vec_duplicate_id(asFrame(x)) != seq_len(nrow(x)),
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
  "df 1e4 x 200, all distinct" = as.data.frame(matrix(rnorm(2e6), 1e4))
)
# the ordered set takes minutes on this one, and takes only double matrices
slowForTree <- c("1e7 x 1, sample(1e6, 1e7, TRUE)")
quick <- nzchar(Sys.getenv("BENCH_QUICK"))

# Checks every method against `want` (as `asFlags` reads its result), times
# them on x, and adds how many times faster than each method in `versus`
# (and than the fastest of them).
compare <- function(fns, x, nm, want, asFlags, versus) {
  for (f in names(fns))
    if (!identical(asFlags(fns[[f]](x)), want)) warning(f, " disagrees on ", nm)
  m <- do.call(bench::mark, c(
    lapply(names(fns), function(f) bquote(fns[[.(f)]](x))),
    list(check = FALSE, min_iterations = 3, max_iterations = if (quick) 5 else 20,
         filter_gc = FALSE)
  ))
  r <- data.frame(shape = nm, method = names(fns), median_ms = as.numeric(m$median) * 1e3,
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
  if (is.data.frame(x) || ncol(x) > 200) fns$base <- NULL  # base pastes rows: minutes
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
            "1e7 x 1, sample(1e6, 1e7, TRUE)", "df 1e6: integer, factor, double")
gres <- do.call(rbind, lapply(gnames, function(nm) {
  x <- shapes[[nm]]
  compare(groupers, x, nm, as.vector(rowGroups(x)), function(g) as.vector(unclass(g)) + 0L,
          c("collapse", "vctrs"))
}))
print(gres, row.names = FALSE)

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
