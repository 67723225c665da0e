# What the fitting benchmarks share: a logistic regression of n rows and p
# coefficients (intercept and p - 1 normal covariates), with slopes cycling
# through `slopes`; and a results table printed, then as Markdown.
logistic <- function(n, p, slopes = c(0.5, -0.3)) {
  set.seed(n + p)
  X <- matrix(rnorm(n * (p - 1)), n)
  eta <- -0.5 + drop(X %*% rep(slopes, length.out = p - 1))
  d <- data.frame(X, y = rbinom(n, 1, plogis(eta)))
  list(data = d, family = binomial(), name = sprintf("logistic %g x %d", n, p))
}

printTable <- function(res) {
  print(res, row.names = FALSE)
  cat("\n| ", paste(names(res), collapse = " | "), " |\n|",
      paste(rep("---", ncol(res)), collapse = "|"), "|\n", sep = "")
  cat(paste0("| ", apply(res, 1, paste, collapse = " | "), " |"), sep = "\n")
}
