# duplicatedRows() against base R and the duplicate finders of other packages.
# Run from the repository root with the package installed:
#   Rscript bench/duplicated_rows.R
library(Brolvane)
library(bench)

peers <- list(
  Brolvane = function(x) duplicatedRows(x),
  base = function(x) as.vector(duplicated(x)),
  kit = if (requireNamespace("kit", quietly = TRUE)) function(x) kit::fduplicated(x),
  collapse = if (requireNamespace("collapse", quietly = TRUE))
    function(x) duplicated(collapse::group(collapse::qDF(x))),
  vctrs = if (requireNamespace("vctrs", quietly = TRUE))
    function(x) vctrs::vec_duplicate_id(as.data.frame(x)) != seq_len(nrow(x)),
  data.table = if (requireNamespace("data.table", quietly = TRUE))
    function(x) duplicated(data.table::as.data.table(x))
)
peers <- Filter(Negate(is.null), peers)

# n / 2 distinct rows, each drawn once, then n / 2 draws again among them
halfRepeated <- function(n, p) {
  u <- matrix(rnorm(n / 2 * p), n / 2)
  u[sample(c(seq_len(n / 2), sample(n / 2, n / 2, replace = TRUE))), ]
}

set.seed(2026)
shapes <- list(
  "1e5 x 3, ten levels" = matrix(sample(10, 3e5, replace = TRUE) + 0, 1e5),
  "1e6 x 2, round(runif(), 3)" = matrix(round(runif(2e6), 3), 1e6),
  "1e5 x 20, half repeat" = halfRepeated(1e5, 20),
  "1e4 x 200, half repeat" = halfRepeated(1e4, 200)
)

rows <- list()
for (nm in names(shapes)) {
  x <- shapes[[nm]]
  want <- duplicatedRows(x)
  for (peer in names(peers)) {
    got <- peers[[peer]](x)
    if (!identical(as.vector(got), want)) warning(peer, " disagrees on ", nm)
  }
  m <- do.call(bench::mark, c(
    lapply(names(peers), function(peer) bquote(peers[[.(peer)]](x))),
    list(check = FALSE, min_iterations = 3, max_iterations = 20, filter_gc = FALSE)
  ))
  base <- as.numeric(m$median[names(peers) == "base"])
  rows[[nm]] <- data.frame(
    shape = nm, method = names(peers),
    median_ms = signif(as.numeric(m$median) * 1e3, 3),
    mem = format(m$mem_alloc),
    vs_base = round(base / as.numeric(m$median), 1)
  )
}
res <- do.call(rbind, rows)
print(res, row.names = FALSE)

# the same as a Markdown table, for the README
cat("\n| ", paste(names(res), collapse = " | "), " |\n|",
    paste(rep("---", ncol(res)), collapse = "|"), "|\n", sep = "")
cat(paste0("| ", apply(res, 1, paste, collapse = " | "), " |"), sep = "\n")
