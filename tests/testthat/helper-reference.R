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

# The raw routines bypass glmBias()'s record of the workspace: release it
# afterwards so that glmBias() sets it up again.
useRawWorkspace <- function(n, p, env = parent.frame()) {
  .C(Brolvane:::C_initQRdecomp, as.integer(n), as.integer(p))
  do.call(on.exit, list(quote(glmBiasRelease()), add = TRUE), envir = env)
}

callBias <- function(X, d, n = nrow(X), p = ncol(X)) {
  .Call(Brolvane:::C_getGlmBias, X, d, as.integer(n), as.integer(p))
}

# Runs `Rscript --vanilla args` in a child R process, under an address-space
# limit (KiB) when one is given. args are shell words, already quoted. Returns
# the output lines; a failed child has its exit status as attribute "status".
runChildR <- function(args, limitKiB = NULL) {
  rscript <- file.path(R.home("bin"), "Rscript")
  if (is.null(limitKiB))
    return(suppressWarnings(system2(rscript, c("--vanilla", args), stdout = TRUE, stderr = TRUE)))
  command <- paste(sprintf("ulimit -v %d;", as.integer(limitKiB)), shQuote(rscript), "--vanilla",
                   paste(args, collapse = " "))
  suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
}

expectChildSucceeded <- function(out) {
  expect_null(attr(out, "status"),
              label = paste(c("the child R process failed; its last lines:", tail(out, 15)),
                            collapse = "\n"))
}
