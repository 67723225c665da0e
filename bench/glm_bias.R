# glmBias() against the same computation in plain R.
# Run from the repository root with the package installed:
#   Rscript bench/glm_bias.R
library(Brolvane)
library(bench)

plainR <- function(X, d) {
  q <- qr(X, LAPACK = TRUE)
  h <- rowSums(qr.Q(q)^2)
  qr.coef(q, -h / (2 * d))
}

shapes <- list(c(50, 3), c(1000, 10), c(1e5, 10), c(2000, 100))
set.seed(2026)
rows <- lapply(shapes, function(s) {
  n <- s[1]; p <- s[2]
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
  d <- runif(n, 0.5, 2)
  stopifnot(isTRUE(all.equal(unname(glmBias(X, d)), plainR(X, d))))
  m <- bench::mark(Brolvane = glmBias(X, d), plainR = plainR(X, d),
                   check = FALSE, min_iterations = 20, time_unit = "us")
  data.frame(shape = sprintf("%g x %g", n, p),
             Brolvane_us = m$median[1], plainR_us = m$median[2],
             Brolvane_mem = format(m$mem_alloc[1]), plainR_mem = format(m$mem_alloc[2]),
             speedup = m$median[2] / m$median[1])
})
res <- do.call(rbind, rows)
res$Brolvane_us <- signif(res$Brolvane_us, 3)
res$plainR_us <- signif(res$plainR_us, 3)
res$speedup <- round(res$speedup, 1)
print(res, row.names = FALSE)

# the same as a Markdown table, for the README
cat("\n| ", paste(names(res), collapse = " | "), " |\n|",
    paste(rep("---", ncol(res)), collapse = "|"), "|\n", sep = "")
cat(paste0("| ", apply(res, 1, paste, collapse = " | "), " |"), sep = "\n")
