# Independent computations in plain R to compare the native routines with.

plainBias <- function(X, d) {
  q <- qr(X, LAPACK = TRUE)
  h <- rowSums(qr.Q(q)^2)
  qr.coef(q, -h / (2 * d))
}

# A full-rank n x p matrix with an intercept column and columns of
# different scales, so that the pivoted factorisation reorders them.
designMatrix <- function(n, p, seed = n * 1000 + p) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p) %*% diag(seq_len(p), p)
  if (p > 1) X[, 1] <- 1
  X
}

# Sets up the workspace for the raw routines, and releases it when the
# calling test ends, so that no test sees another's workspace.
useRawWorkspace <- function(n, p, env = parent.frame()) {
  .C(Brolvane:::C_initQRdecomp, as.integer(n), as.integer(p))
  do.call(on.exit, list(quote(glmBiasRelease()), add = TRUE), envir = env)
}

callBias <- function(X, d, n = nrow(X), p = ncol(X)) {
  .Call(Brolvane:::C_getGlmBias, X, d, as.integer(n), as.integer(p))
}
