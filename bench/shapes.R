# Data shared by the fitting benchmarks: a logistic regression of n rows
# and p coefficients (intercept and p - 1 normal covariates), with slopes
# cycling through `slopes`.
logistic <- function(n, p, slopes = c(0.5, -0.3)) {
  set.seed(n + p)
  X <- matrix(rnorm(n * (p - 1)), n)
  eta <- -0.5 + drop(X %*% rep(slopes, length.out = p - 1))
  d <- data.frame(X, y = rbinom(n, 1, plogis(eta)))
  list(data = d, family = binomial(), name = sprintf("logistic %g x %d", n, p))
}
