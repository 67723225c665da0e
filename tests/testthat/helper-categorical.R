# Adjusted scores of categorical-response models by exact enumeration of the
# categories, from numerical derivatives of the log-probabilities alone.
# logpi(theta) gives the patterns-by-categories matrix of log-probabilities;
# Y holds the counts.
enumAdjustedScore <- function(theta, logpi, Y, type = c("mean", "median"), h = 1e-4) {
  type <- match.arg(type)
  q <- length(theta)
  m <- rowSums(Y)
  w <- m * exp(logpi(theta))
  at <- function(d) logpi(theta + d)
  e <- diag(h, q)
  u <- lapply(seq_len(q), function(t) (at(e[, t]) - at(-e[, t])) / (2 * h))
  j <- matrix(list(), q, q)
  for (s in seq_len(q)) for (t in seq_len(q))
    j[[s, t]] <- -(at(e[, s] + e[, t]) - at(e[, s] - e[, t]) - at(-e[, s] + e[, t]) +
                     at(-e[, s] - e[, t])) / (4 * h^2)
  U <- vapply(u, function(ut) sum(Y * ut), 0)
  Fi <- outer(seq_len(q), seq_len(q), Vectorize(function(s, t) sum(w * u[[s]] * u[[t]])))
  P <- lapply(seq_len(q), function(r)
    outer(seq_len(q), seq_len(q), Vectorize(function(s, t) sum(w * u[[s]] * u[[t]] * u[[r]]))))
  Q <- lapply(seq_len(q), function(r)
    outer(seq_len(q), seq_len(q), Vectorize(function(s, t) -sum(w * j[[s, t]] * u[[r]]))))
  Finv <- solve(Fi)
  A <- vapply(seq_len(q), function(t) sum(diag(Finv %*% (P[[t]] + Q[[t]]))) / 2, 0)
  if (type == "median") {
    omega <- vapply(seq_len(q), function(t) {
      ct <- Finv[, t]
      ht <- tcrossprod(ct) / ct[t]
      bt <- vapply(seq_len(q), function(r) sum(diag(ht %*% (P[[r]] / 3 + Q[[r]] / 2))), 0)
      sum(ct * bt)
    }, 0)
    A <- A - as.vector(Fi %*% omega)
  }
  U + A
}

# Log-probabilities of the three models, written directly from their
# definitions. X: patterns by columns of the model matrix; O (o): offsets
# of the K - 1 logits (of the cumulative model's linear predictor).
logpiBaseline <- function(X, K, O = 0) function(theta) {
  E <- cbind(0, X %*% matrix(theta, ncol(X), K - 1L) + O)
  E - log(rowSums(exp(E)))
}

logpiAdjacent <- function(X, K, parallel = FALSE, O = 0) function(theta) {
  p <- ncol(X)
  # alpha_j = log(pi_j / pi_j+1), column j
  Al <- if (parallel) rbind(theta[seq_len(K - 1L)], matrix(theta[-seq_len(K - 1L)], p - 1L, K - 1L))
        else matrix(theta, p, K - 1L, byrow = TRUE)
  A <- X %*% Al + O
  E <- cbind(0, -t(apply(A, 1, cumsum)))
  if (K == 2L) E <- cbind(0, -A)
  E - log(rowSums(exp(E)))
}

logpiCumulative <- function(X, K, cdf = plogis, o = 0) function(theta) {
  p <- ncol(X)
  beta <- theta[seq_len(p)]
  zeta <- theta[p + seq_len(K - 1L)]
  Fc <- cbind(0, cdf(outer(-drop(X %*% beta) - o, zeta, "+")), 1)
  log(Fc[, -1L, drop = FALSE] - Fc[, -(K + 1L), drop = FALSE])
}

# Counts per row of a factor response.
countsOf <- function(y, w = rep(1, length(y))) w * outer(as.integer(y), seq_len(nlevels(y)), "==")
