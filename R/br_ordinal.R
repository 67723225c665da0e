# Cumulative-link models, P(Y <= k) = F(zeta_k - x' beta).

# The distribution F of each link: its cdf, density, the density's
# derivative and the quantile function.
ordLink <- function(link) {
  switch(link,
    logit = list(cdf = stats::plogis, pdf = stats::dlogis, quantile = stats::qlogis,
                 dpdf = function(x) stats::dlogis(x) * (1 - 2 * stats::plogis(x))),
    probit = list(cdf = stats::pnorm, pdf = stats::dnorm, quantile = stats::qnorm,
                  dpdf = function(x) -x * stats::dnorm(x)),
    cloglog = list(cdf = function(x) -expm1(-exp(x)), pdf = function(x) exp(x - exp(x)),
                   quantile = function(p) log(-log1p(-p)),
                   dpdf = function(x) exp(x - exp(x)) * (1 - exp(x))),
    loglog = list(cdf = function(x) exp(-exp(-x)), pdf = function(x) exp(-x - exp(-x)),
                  quantile = function(p) -log(-log(p)),
                  dpdf = function(x) exp(-x - exp(-x)) * (exp(-x) - 1)),
    cauchit = list(cdf = stats::pcauchy, pdf = stats::dcauchy, quantile = stats::qcauchy,
                   dpdf = function(x) -2 * x / (pi * (1 + x^2)^2)))
}

# The patterns' probabilities and the derivatives of log pi_ik in the two
# cut-point arguments aU = zeta_k - eta and aL = zeta_k-1 - eta.
ordParts <- function(eta, zeta, L) {
  G <- length(eta)
  A <- outer(-eta, zeta, "+")
  edge <- function(v, at, fill) if (at == 1L) cbind(fill, v) else cbind(v, fill)
  Fa <- L$cdf(A)
  fa <- L$pdf(A)
  da <- L$dpdf(A)
  da[!is.finite(da)] <- 0
  FU <- edge(Fa, 2L, 1); FL <- edge(Fa, 1L, 0)
  fU <- edge(fa, 2L, 0); fL <- edge(fa, 1L, 0)
  dU <- edge(da, 2L, 0); dL <- edge(da, 1L, 0)
  P <- FU - FL
  list(P = P, gU = fU / P, gL = -fL / P, dU = dU, dL = dL)
}

# Score, inverse information and adjustment at theta = (beta, zeta). DU, DL:
# the gradients of aU and aL of every pattern and category (patterns within
# categories), fixed for the fit. Every expectation is a finite sum over the
# categories: F = sum m pi u u', P_t = sum m pi u u' u_t, Q_t = -sum m pi j u_t.
ordEvaluate <- function(theta, X, Y, m, DU, DL, L, type, o = 0) {
  p <- ncol(X)
  K1 <- ncol(Y) - 1L
  zeta <- theta[p + seq_len(K1)]
  if (K1 > 1L && any(diff(zeta) <= 0))
    return(NULL)
  s <- ordParts(drop(X %*% theta[seq_len(p)]) + o, zeta, L)
  if (!all(is.finite(s$P)) || any(s$P <= 0))
    return(NULL)
  P <- as.vector(s$P); gU <- as.vector(s$gU); gL <- as.vector(s$gL)
  HUU <- as.vector(s$dU) / P - gU^2
  HLL <- -as.vector(s$dL) / P - gL^2
  HUL <- -gU * gL
  Um <- gU * DU + gL * DL
  wt <- rep(m, K1 + 1L) * P
  U <- as.vector(crossprod(Um, as.vector(Y)))
  F <- crossprod(Um, wt * Um)
  R <- tryCatch(chol(F), error = function(e) NULL)
  if (is.null(R))
    return(NULL)
  Finv <- chol2inv(R)
  out <- list(U = U, F = F, Finv = Finv, P = s$P, A = 0 * U)
  if (type == "ML")
    return(out)
  ZU <- DU %*% Finv
  ZL <- DL %*% Finv
  qUU <- rowSums(ZU * DU); qLL <- rowSums(ZL * DL); qUL <- rowSums(ZU * DL)
  uFu <- gU^2 * qUU + gL^2 * qLL + 2 * gU * gL * qUL
  # tr(F^-1 j) with j = -(HUU dU dU' + HLL dL dL' + HUL (dU dL' + dL dU'))
  trFj <- -(HUU * qUU + HLL * qLL + 2 * HUL * qUL)
  out$A <- as.vector(crossprod(Um, wt * (uFu - trFj))) / 2
  if (type == "mean")
    return(out)
  # median: omega_s = c_s' b_s, b_s,u = tr{c_s c_s' (P_u / 3 + Q_u / 2)} / c_ss
  Zu <- gU * ZU + gL * ZL
  Wm <- Zu^2 / 3 + (HUU * ZU^2 + HLL * ZL^2 + 2 * HUL * ZU * ZL) / 2
  Bt <- crossprod(Um, wt * Wm)
  omega <- colSums(Finv * Bt) / diag(Finv)
  out$A <- out$A - as.vector(F %*% omega)
  out
}

#' Bias-reduced cumulative-link (ordinal) regression
#'
#' Fits the cumulative-link model \eqn{P(Y \le k) = F(\zeta_k - x^T
#' \beta)}{P(Y <= k) = F(zeta_k - x' beta)}, k = 1, ..., K-1, as
#' [MASS::polr()] parametrises it (the proportional-odds model with the
#' logit link), by mean or median bias reduction, bias correction or
#' maximum likelihood. Mean bias reduction solves \eqn{U + A = 0} with
#' \eqn{A_t = \mathrm{tr}\{F^{-1}(P_t + Q_t)\} / 2}{A_t = tr{F^-1 (P_t +
#' Q_t)} / 2} (Kosmidis and Firth, 2009), median bias reduction the
#' adjusted score of Kenne Pagui, Salvan and Sartori (2017); for a
#' categorical response every expectation in these is a finite sum over the
#' categories, computed exactly. The estimates are finite where maximum
#' likelihood diverges (a category only at one end of a covariate), and the
#' cut-points stay increasing: a step that would break their order is
#' halved. Rows with equal covariates and offsets are summed first, as for
#' [biasReducedMultinom()].
#'
#' @inheritParams biasReducedMultinom
#' @param formula A formula `response ~ terms`; the response is a factor,
#'   its levels in their order (an ordered factor, or a vector made a
#'   factor). An intercept in the model matrix is dropped: the cut-points
#'   take its place.
#' @param offset A vector of offsets added to the linear predictor, as
#'   [MASS::polr()] takes them: \eqn{P(Y \le k) = F(\zeta_k - x^T \beta -
#'   o)}{P(Y <= k) = F(zeta_k - x' beta - o)}. `offset()` terms in `formula`
#'   add to it. `predict()` evaluates both in `newdata`.
#' @param link The link: `"logit"` (the default), `"probit"`, `"cloglog"`,
#'   `"loglog"` or `"cauchit"`, with [MASS::polr()]'s `"logistic"`,
#'   `"probit"`, `"cloglog"`, `"loglog"` and `"cauchit"` distributions.
#' @return An object of class `c("biasReducedOrdinal",
#'   "biasReducedCategorical")`: `coefficients` (beta, `NA` where aliased),
#'   `zeta` (the cut-points, named `"k|k+1"`), `theta` (both), `vcov`,
#'   `fitted.values` (n x K probabilities), `lp` (the linear predictor, with
#'   the offset), `offset`, and
#'   the rest as for [biasReducedMultinom()]. `predict(type = "link")` gives
#'   the n x (K-1) matrix of \eqn{\zeta_k - x^T \beta}{zeta_k - x' beta}.
#' @references
#' Kosmidis, I. and Firth, D. (2009). Bias reduction in exponential family
#' nonlinear models. *Biometrika*, 96, 793--804.
#'
#' Kenne Pagui, E. C., Salvan, A. and Sartori, N. (2017). Median bias
#' reduction of maximum likelihood estimates. *Biometrika*, 104, 923--938.
#'
#' Kosmidis, I., Kenne Pagui, E. C. and Sartori, N. (2020). Mean and median
#' bias reduction in generalized linear models. *Statistics and Computing*,
#' 30, 43--59.
#' @seealso [biasReducedMultinom()], [biasReducedAdjacent()].
#' @export
#' @examples
#' # ten observations: maximum likelihood overstates the effect of x
#' d <- data.frame(x = 1:10,
#'                 y = factor(c(1, 1, 2, 1, 2, 2, 2, 2, 3, 3)))
#' fit <- biasReducedOrdinal(y ~ x, data = d)
#' summary(fit)
#' fit$zeta
#' predict(fit, data.frame(x = c(2, 9)), type = "probs")
#' coef(biasReducedOrdinal(y ~ x, data = d, link = "probit", type = "median"))
biasReducedOrdinal <- function(formula, data, weights, subset, na.action, offset,
                               contrasts = NULL,
                               link = c("logit", "probit", "cloglog", "loglog", "cauchit"),
                               type = "mean", epsilon = 1e-8, maxit = 100, trace = FALSE) {
  mnCheckFormula(formula)
  if (!is.character(link) || !length(link))
    stop("'link' must be one of \"logit\", \"probit\", \"cloglog\", \"loglog\", \"cauchit\"",
         call. = FALSE)
  link <- tryCatch(match.arg(link), error = function(e)
    stop("'link' must be one of \"logit\", \"probit\", \"cloglog\", \"loglog\", \"cauchit\"",
         call. = FALSE))
  control <- brCategoricalControl(type, epsilon, maxit, trace)
  call <- match.call()
  mf <- mnFrame(call, parent.frame())
  d <- brCategoricalPrepare(call, mf, contrasts, "biasReducedOrdinal")
  if (is.matrix(stats::model.response(mf)))
    stop("biasReducedOrdinal needs a factor response", call. = FALSE)
  L <- ordLink(link)
  cn <- colnames(d$X)
  cols <- which(cn != "(Intercept)")
  K <- length(d$lev)
  K1 <- K - 1L
  # aliasing judged with the cut-points' constant column in place
  kc <- brCategoricalKeep(cbind(1, d$Xg[, cols, drop = FALSE]), d$m, control$epsilon)
  keep <- cols[kc[kc > 1L] - 1L]
  pos <- d$m > 0
  off <- brCategoricalOffset(d$offset, 1L, vector = TRUE)
  og <- if (is.null(off)) 0 else off[d$first][pos]
  Xk <- d$Xg[pos, keep, drop = FALSE]
  Yk <- d$Yg[pos, , drop = FALSE]
  mk <- d$m[pos]
  G <- nrow(Xk)
  p <- ncol(Xk)
  cat1 <- rep(seq_len(K), each = G)
  Xl <- Xk[rep(seq_len(G), K), , drop = FALSE]
  DU <- cbind(-Xl * (cat1 < K), outer(cat1, seq_len(K1), "=="))
  DL <- cbind(-Xl * (cat1 > 1L), outer(cat1 - 1L, seq_len(K1), "=="))
  storage.mode(DU) <- storage.mode(DL) <- "double"
  cp <- cumsum(colSums(Yk) + 0.5) / (sum(Yk) + K / 2)
  # the cut-points start where the offsets' mean puts them
  start <- c(rep(0, p), L$quantile(cp[seq_len(K1)]) +
                          if (is.null(off)) 0 else sum(mk * og) / sum(mk))
  ev <- function(theta, type) ordEvaluate(theta, Xk, Yk, mk, DU, DL, L, type, og)
  fit <- brCategoricalSolve(start, ev, control)
  znm <- paste(d$lev[-K], d$lev[-1L], sep = "|")
  beta <- stats::setNames(rep(NA_real_, length(cols)), cn[cols])
  beta[match(keep, cols)] <- fit$theta[seq_len(p)]
  zeta <- stats::setNames(fit$theta[p + seq_len(K1)], znm)
  nm <- c(names(beta), znm)
  kept <- c(match(keep, cols), length(cols) + seq_len(K1))
  V <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  V[kept, kept] <- fit$eval$Finv
  b0 <- beta
  b0[is.na(b0)] <- 0
  lp <- drop(d$X[, cols, drop = FALSE] %*% b0) + if (is.null(off)) 0 else off
  Pall <- ordParts(lp, zeta, L)$P
  dimnames(Pall) <- list(rownames(d$X), d$lev)
  out <- brCategoricalResult(d, fit, c(beta, zeta), V, Pall, control, "biasReducedOrdinal",
                             zeta = zeta, lp = stats::setNames(lp, rownames(d$X)), link = link,
                             offset = off)
  out$coefficients <- beta
  out
}

#' @rdname biasReducedOrdinal
#' @param object A fit of `biasReducedOrdinal()`.
#' @param newdata A data frame of covariates; by default the data fitted.
#' @param ... Not used.
#' @export
predict.biasReducedOrdinal <- function(object, newdata = NULL, type = c("probs", "class", "link"),
                                       ...) {
  b0 <- object$coefficients
  b0[is.na(b0)] <- 0
  etaOf <- function(X) {
    if (is.null(X))
      return(object$lp)
    o <- attr(X, "offset")
    drop(X[, names(b0), drop = FALSE] %*% b0) + if (is.null(o)) 0 else o
  }
  linkOf <- function(X) {
    eta <- etaOf(X)
    out <- outer(-eta, object$zeta, "+")
    dimnames(out) <- list(names(eta), names(object$zeta))
    out
  }
  probsOf <- function(X) {
    out <- ordParts(etaOf(X), object$zeta, ordLink(object$link))$P
    dimnames(out) <- list(rownames(X), object$lev)
    out
  }
  brCategoricalPredict(object, newdata, type, probsOf, linkOf)
}
