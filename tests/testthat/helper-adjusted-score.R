# Bias-reduced fits as a user writes them, and their adjusted scores computed
# in plain R, sharing nothing with the package.

# glm() with the method and type, as a user writes it (weights and offsets
# are then found in the data)
brFit <- function(formula, family, data, type = "mean", ...) {
  cl <- match.call()
  cl[[1L]] <- quote(glm)
  cl$method <- "biasReducedFit"
  cl$type <- type
  eval(cl, parent.frame())
}

numDeriv <- function(f, x) {
  h <- 1e-5 * pmax(abs(x), 1e-2)
  (f(x + h) - f(x - h)) / (2 * h)
}

# U + A at the fit's estimate, with mu'' and V' by central differences, and
# the median adjustment one coefficient at a time (the O(n p^3) way).
adjustedScore <- function(fit, type, a = 1 / 2) {
  X <- model.matrix(fit)
  fam <- fit$family
  m <- fit$prior.weights
  y <- fit$y
  eta <- drop(X %*% coef(fit)) + (if (is.null(fit$offset)) 0 else fit$offset)
  mu <- fam$linkinv(eta)
  m1 <- fam$mu.eta(eta)
  m2 <- numDeriv(fam$mu.eta, eta)
  V <- fam$variance(mu)
  dV <- numDeriv(fam$variance, mu)
  w <- m * m1^2 / V
  phi <- if (is.null(fit$dispersion)) 1 else fit$dispersion
  U <- colSums(X * (m * m1 * (y - mu) / (V * phi)))
  C <- solve(crossprod(X * sqrt(w)))
  h <- w * rowSums((X %*% C) * X)
  A <- switch(type,
    ML = 0,
    mean = colSums(X * (h * m2 / (2 * m1))),
    jeffreys = a * colSums(X * (h * (2 * m2 / m1 - dV * m1 / V))),
    median = {
      xi <- h * m2 / (2 * m1 * w)
      u <- vapply(seq_len(ncol(X)), function(j) {
        cj <- C[, j]
        ht <- w * drop(X %*% cj)^2 / cj[j]
        sum(cj * colSums(X * (ht * (m1 * dV / (6 * V) - m2 / (2 * m1)))))
      }, 0)
      drop(crossprod(X, w * (xi + X %*% u)))
    })
  U + A
}
