# Baseline-category and adjacent-category logit models through one engine:
# the baseline-category logits (reference in column 1 of the counts) as a
# linear map Tm of the parameters fitted, identity for the multinomial.

# Probabilities from the linear predictors of categories 2..K.
mnProbs <- function(E) {
  E <- cbind(0, E)
  mx <- E[, 1L]
  for (k in seq_len(ncol(E))[-1L])
    mx <- pmax(mx, E[, k])
  P <- exp(E - mx)
  P / rowSums(P)
}

# Score, inverse information and adjustment at phi (theta = Tm phi, theta
# the baseline coefficients, category by category). The per-pattern
# information is m (diag(pi) - pi pi') (x) x x': the adjustments need only
# the (K-1) x (K-1) matrices M_i[a, b] = x_i' G_ab x_i of G = Tm F^-1 Tm'
# (the Poisson log-linear model's nuisance intercepts eliminated per
# pattern), so a step costs O(n K^2 p^2).
mnEvaluate <- function(phi, X, Y, m, Tm, type, O = NULL) {
  p <- ncol(X)
  K1 <- ncol(Y) - 1L
  theta <- if (is.null(Tm)) phi else as.vector(Tm %*% phi)
  B <- matrix(theta, p, K1)
  E <- X %*% B
  P <- mnProbs(if (is.null(O)) E else E + O)
  Pn <- P[, -1L, drop = FALSE]
  if (!all(is.finite(P)))
    return(NULL)
  blk <- function(a) (a - 1L) * p + seq_len(p)
  Ut <- as.vector(crossprod(X, Y[, -1L, drop = FALSE] - m * Pn))
  Ft <- matrix(0, p * K1, p * K1)
  for (a in seq_len(K1)) for (b in a:K1) {
    wab <- if (a == b) m * Pn[, a] * (1 - Pn[, a]) else -m * Pn[, a] * Pn[, b]
    Fab <- crossprod(X, wab * X)
    Ft[blk(a), blk(b)] <- Fab
    if (a != b) Ft[blk(b), blk(a)] <- t(Fab)
  }
  if (is.null(Tm)) {
    U <- Ut
    F <- Ft
  } else {
    U <- as.vector(crossprod(Tm, Ut))
    F <- crossprod(Tm, Ft %*% Tm)
  }
  R <- tryCatch(chol(F), error = function(e) NULL)
  if (is.null(R))
    return(NULL)
  Finv <- chol2inv(R)
  back <- function(v) if (is.null(Tm)) v else as.vector(crossprod(Tm, v))
  out <- list(U = U, F = F, Finv = Finv, P = P, A = 0 * U)
  if (type == "ML")
    return(out)
  G <- if (is.null(Tm)) Finv else Tm %*% Finv %*% t(Tm)
  M <- array(0, c(nrow(X), K1, K1))
  for (a in seq_len(K1)) {
    XG <- X %*% G[blk(a), , drop = FALSE]
    for (b in a:K1) {
      M[, a, b] <- rowSums(XG[, blk(b), drop = FALSE] * X)
      M[, b, a] <- M[, a, b]
    }
  }
  dM <- matrix(0, nrow(X), K1)
  for (a in seq_len(K1)) dM[, a] <- M[, a, a]
  Mp <- matrix(0, nrow(X), K1)
  for (a in seq_len(K1)) Mp[, a] <- rowSums(M[, a, , drop = TRUE] * Pn)
  pMp <- rowSums(Mp * Pn)
  dp <- rowSums(dM * Pn)
  # 1/2 tr(G dF_i/d eta_ic), the third cumulants of each pattern's counts
  g <- (m / 2) * Pn * (dM - dp - 2 * Mp + 2 * pMp)
  out$A <- back(as.vector(crossprod(X, g)))
  if (type == "mean")
    return(out)
  # median: A - F omega, omega_s = c_s' b_s with b_s,u = c_s' P_u c_s / (3 c_ss)
  W <- if (is.null(Tm)) Finv else Tm %*% Finv
  r <- ncol(Finv)
  V <- vector("list", K1)
  vp <- vv <- matrix(0, nrow(X), r)
  for (a in seq_len(K1)) {
    V[[a]] <- X %*% W[blk(a), , drop = FALSE]
    vp <- vp + V[[a]] * Pn[, a]
    vv <- vv + V[[a]]^2 * Pn[, a]
  }
  Bt <- matrix(0, p * K1, r)
  for (a in seq_len(K1)) {
    Ga <- m * Pn[, a] * (V[[a]]^2 - vv - 2 * V[[a]] * vp + 2 * vp^2)
    Bt[blk(a), ] <- crossprod(X, Ga)
  }
  if (!is.null(Tm))
    Bt <- crossprod(Tm, Bt)
  omega <- colSums(Finv * Bt) / (3 * diag(Finv))
  out$A <- out$A - as.vector(F %*% omega)
  out
}

# Fits the counts Y (patterns by categories, reference first) on the
# patterns' model matrix X with theta = Tm phi; Tm's rows are the baseline
# coefficients (by category, then column of X), its columns the parameters.
# O: NULL, or the patterns' offsets of the baseline-category logits.
# start: NULL for 0, or the parameters to start from.
mnFit <- function(X, Y, m, Tm, control, O = NULL, start = NULL) {
  r <- if (is.null(Tm)) ncol(X) * (ncol(Y) - 1L) else ncol(Tm)
  ev <- function(phi, type) mnEvaluate(phi, X, Y, m, Tm, type, O)
  brCategoricalSolve(if (is.null(start)) rep(0, r) else start, ev, control)
}

# A start that takes out the offsets' weighted means through the
# intercepts (column ic of p, or none), whose indices in the parameters
# are `at`: far from them the adjusted score's iteration can wander off.
mnOffsetStart <- function(O, m, r, at) {
  start <- numeric(r)
  if (!is.null(O) && length(at))
    start[at] <- -colSums(m * O) / sum(m)
  start
}

mnFrame <- function(call, env) {
  mf <- call[c(1L, match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                         names(call), 0L))]
  mf[[1L]] <- quote(stats::model.frame)
  eval(mf, env)
}

mnCheckFormula <- function(formula) {
  if (missing(formula) || !inherits(formula, "formula"))
    stop("'formula' must be a formula, as for glm()", call. = FALSE)
}

#' Bias-reduced baseline-category logit (multinomial) regression
#'
#' Fits the multinomial logistic regression model
#' \eqn{\log(\pi_k / \pi_{r}) = x^T \beta_k}{log(pi_k / pi_ref) = x' beta_k} by
#' mean or median bias reduction, bias correction or maximum likelihood.
#' Mean bias reduction solves \eqn{U + A = 0}, with \eqn{A_t = \mathrm{tr}\{F^{-1}
#' \partial F / \partial \theta_t\} / 2}{A_t = tr(F^-1 dF/dtheta_t) / 2} (Firth,
#' 1993; Kosmidis and Firth, 2009), median bias reduction the adjusted score
#' of Kenne Pagui, Salvan and Sartori (2017) as Kosmidis, Kenne Pagui and
#' Sartori (2020) write it. The estimates are finite where a category is
#' separated and maximum likelihood diverges.
#'
#' Every type's estimate is that of the equivalent Poisson log-linear model
#' with one nuisance intercept per covariate pattern (Kosmidis and Firth,
#' 2011), computed without that model: rows with equal covariates (and
#' offsets) are summed (by [rowGroups()]), the nuisance block of the information, diagonal, is
#' eliminated analytically per pattern, and an iteration of quasi-Fisher
#' scoring costs \eqn{O(n K^2 p^2)}{O(n K^2 p^2)} for n patterns, K
#' categories and p columns. Rows with zero weight take no part in the fit.
#' Aliased columns of the model matrix come back as `NA`, as in [glm()].
#' The iteration and its stopping rule are those of [biasReducedFit()].
#'
#' @param formula A formula `response ~ terms`; the response is a factor (or
#'   a vector made one) or a matrix of counts, one column per category.
#'   Levels without observations are dropped, with a message.
#' @param data,subset,na.action,contrasts As for [glm()].
#' @param weights Non-negative case weights (frequencies): a row of weight w
#'   counts as w observations.
#' @param offset Offsets of the linear predictors, known and not fitted: a
#'   vector added to every non-reference category's logit
#'   \eqn{\log(\pi_k / \pi_r)}{log(pi_k / pi_ref)}, or a matrix with one
#'   column for each non-reference category (among the levels kept, in their
#'   order). `offset()` terms in `formula` add to it. `predict()` evaluates
#'   both in `newdata`.
#' @param ref The reference category: its number among the levels kept, or
#'   its name.
#' @param type `"mean"` (the default), `"median"`, `"correction"` or `"ML"`.
#' @param epsilon,maxit,trace The iteration's settings, as for
#'   [biasReducedFit()].
#' @return An object of class `c("biasReducedMultinom",
#'   "biasReducedCategorical")`: `coefficients`, a (K-1) x p matrix, one row
#'   per non-reference category as [nnet::multinom()] lays them out; `theta`,
#'   the same as a vector named `"category:term"`; `vcov`; `fitted.values`,
#'   the n x K probabilities; `loglik`, `rank`, `nobs` (the total weight),
#'   `type`, `iter`, `converged` and `patterns` (the number of covariate
#'   patterns). `predict()` takes `newdata` and `type = "probs"`, `"class"`
#'   or `"link"` (the K-1 logits against the reference).
#' @references
#' Firth, D. (1993). Bias reduction of maximum likelihood estimates.
#' *Biometrika*, 80, 27--38.
#'
#' Kosmidis, I. and Firth, D. (2009). Bias reduction in exponential family
#' nonlinear models. *Biometrika*, 96, 793--804.
#'
#' Kosmidis, I. and Firth, D. (2011). Multinomial logit bias reduction via
#' the Poisson log-linear model. *Biometrika*, 98, 755--759.
#'
#' Kenne Pagui, E. C., Salvan, A. and Sartori, N. (2017). Median bias
#' reduction of maximum likelihood estimates. *Biometrika*, 104, 923--938.
#'
#' Kosmidis, I., Kenne Pagui, E. C. and Sartori, N. (2020). Mean and median
#' bias reduction in generalized linear models. *Statistics and Computing*,
#' 30, 43--59.
#' @seealso [biasReducedAdjacent()], [biasReducedOrdinal()].
#' @export
#' @examples
#' d <- data.frame(x = c(1, 2, 3, 4, 5, 6, 7, 8, 9),
#'                 y = factor(c("a", "a", "a", "b", "a", "b", "c", "c", "c")))
#' fit <- biasReducedMultinom(y ~ x, data = d)
#' fit
#' summary(fit)
#' predict(fit, data.frame(x = c(2, 8)), type = "probs")
#' coef(biasReducedMultinom(y ~ x, data = d, type = "median", ref = "c"))
biasReducedMultinom <- function(formula, data, weights, subset, na.action, offset,
                                contrasts = NULL, ref = 1, type = "mean", epsilon = 1e-8,
                                maxit = 100, trace = FALSE) {
  mnCheckFormula(formula)
  control <- brCategoricalControl(type, epsilon, maxit, trace)
  call <- match.call()
  mf <- mnFrame(call, parent.frame())
  d <- brCategoricalPrepare(call, mf, contrasts, "biasReducedMultinom")
  K <- length(d$lev)
  if (length(ref) != 1L || is.na(ref))
    stop("'ref' must be one category, by number or name", call. = FALSE)
  r <- if (is.character(ref)) match(ref, d$lev) else if (is.numeric(ref) && ref == round(ref)) ref
  if (is.null(r) || is.na(r) || r < 1 || r > K)
    stop(sprintf("'ref' must be a number from 1 to %d or one of the levels %s", K,
                 paste(sQuote(d$lev, FALSE), collapse = ", ")), call. = FALSE)
  r <- as.integer(r)
  ord <- c(r, seq_len(K)[-r])
  O <- brCategoricalOffset(d$offset, K - 1L)
  keep <- brCategoricalKeep(d$Xg, d$m, control$epsilon)
  Xk <- d$Xg[, keep, drop = FALSE]
  Og <- if (!is.null(O)) O[d$first, , drop = FALSE]
  ic <- match("(Intercept)", colnames(Xk))
  start <- mnOffsetStart(Og, d$m, ncol(Xk) * (K - 1L),
                         if (!is.na(ic)) (seq_len(K - 1L) - 1L) * ncol(Xk) + ic)
  fit <- mnFit(Xk, d$Yg[, ord, drop = FALSE], d$m, NULL, control, Og, start)
  p <- ncol(d$X)
  B <- matrix(NA_real_, K - 1L, p, dimnames = list(d$lev[-r], colnames(d$X)))
  B[, keep] <- t(matrix(fit$theta, length(keep), K - 1L))
  nm <- paste(rep(d$lev[-r], each = p), colnames(d$X), sep = ":")
  idx <- as.vector(outer(keep, (seq_len(K - 1L) - 1L) * p, "+"))
  V <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  V[idx, idx] <- fit$eval$Finv
  B0 <- B
  B0[is.na(B0)] <- 0
  E <- d$X %*% t(B0)
  Pall <- mnProbs(if (is.null(O)) E else E + O)[, order(ord), drop = FALSE]
  dimnames(Pall) <- list(rownames(d$X), d$lev)
  if (!is.null(O))
    dimnames(O) <- list(rownames(d$X), d$lev[-r])
  out <- brCategoricalResult(d, fit, stats::setNames(as.vector(t(B)), nm), V, Pall, control,
                             "biasReducedMultinom", ref = d$lev[r], offset = O)
  out$coefficients <- B
  out
}

#' @rdname biasReducedMultinom
#' @param object A fit of `biasReducedMultinom()`.
#' @param newdata A data frame of covariates; by default the data fitted.
#' @param ... Not used.
#' @export
predict.biasReducedMultinom <- function(object, newdata = NULL, type = c("probs", "class", "link"),
                                        ...) {
  B0 <- object$coefficients
  B0[is.na(B0)] <- 0
  ref <- match(object$ref, object$lev)
  probsOf <- function(X) {
    P <- mnProbs(linkOf(X))
    ord <- c(ref, seq_along(object$lev)[-ref])
    out <- P[, order(ord), drop = FALSE]
    dimnames(out) <- list(rownames(X), object$lev)
    out
  }
  linkOf <- function(X) {
    O <- if (is.null(X)) object$offset else attr(X, "offset")
    if (is.null(X))
      X <- object$x
    out <- X %*% t(B0)
    if (!is.null(O))
      out <- out + O
    dimnames(out) <- list(rownames(X), rownames(B0))
    out
  }
  brCategoricalPredict(object, newdata, type, probsOf, linkOf)
}

# The baseline-category coefficients (reference: the first category) of the
# adjacent-category logits alpha_j = log(pi_j / pi_j+1): beta_k = -sum_{j<k}
# alpha_j. With parallel slopes only the intercept (column ic, or none) is
# category-specific; each other column has one slope, entering beta_k k-1 times.
acMap <- function(p, K1, parallel, ic) {
  L <- outer(seq_len(K1), seq_len(K1), ">=") + 0
  if (!parallel)
    return(-kronecker(L, diag(p)))
  slopes <- setdiff(seq_len(p), ic)
  r <- length(ic) * K1 + length(slopes)
  Tm <- matrix(0, p * K1, r)
  for (a in seq_len(K1)) {
    rows <- (a - 1L) * p
    if (length(ic))
      Tm[rows + ic, seq_len(K1)] <- -L[a, ]
    Tm[cbind(rows + slopes, length(ic) * K1 + seq_along(slopes))] <- -a
  }
  Tm
}

#' Bias-reduced adjacent-category logit regression
#'
#' Fits the adjacent-category logit model \eqn{\log(\pi_j / \pi_{j+1}) = x^T
#' \alpha_j}{log(pi_j / pi_(j+1)) = x' alpha_j}, j = 1, ..., K-1, with
#' category-specific slopes, or with `parallel = TRUE` category-specific
#' intercepts and common slopes, by mean or median bias reduction, bias
#' correction or maximum likelihood. The model is a linear reparametrisation
#' of the baseline-category logit model (constrained when the slopes are
#' common), and is fitted by the engine of [biasReducedMultinom()] in its
#' own parameters: mean bias reduction is equivariant under that
#' reparametrisation, median bias reduction is computed for the parameters
#' reported.
#'
#' @inheritParams biasReducedMultinom
#' @param parallel `TRUE` for common slopes (the intercept stays
#'   category-specific), `FALSE` (the default) for category-specific ones.
#' @param offset Offsets of the adjacent-category logits, known and not
#'   fitted: a vector added to every logit \eqn{\log(\pi_j /
#'   \pi_{j+1})}{log(pi_j / pi_(j+1))}, or a matrix with one column for each
#'   of the K-1 logits. `offset()` terms in `formula` add to it.
#' @return An object of class `c("biasReducedAdjacent",
#'   "biasReducedCategorical")`, as [biasReducedMultinom()] gives, with
#'   `coefficients` a vector named `"category:term"` (category j for
#'   \eqn{\log(\pi_j / \pi_{j+1})}{log(pi_j / pi_(j+1))}), and plain term
#'   names for common slopes. `predict(type = "link")` gives the K-1
#'   adjacent-category logits.
#' @inherit biasReducedMultinom references
#' @seealso [biasReducedMultinom()], [biasReducedOrdinal()].
#' @export
#' @examples
#' d <- data.frame(x = c(1, 2, 3, 4, 5, 6, 7, 8, 9),
#'                 y = factor(c("lo", "lo", "mid", "lo", "mid", "hi", "mid", "hi", "hi"),
#'                            levels = c("lo", "mid", "hi")))
#' fit <- biasReducedAdjacent(y ~ x, data = d)
#' summary(fit)
#' coef(biasReducedAdjacent(y ~ x, data = d, parallel = TRUE))
#' predict(fit, data.frame(x = 5), type = "class")
biasReducedAdjacent <- function(formula, data, weights, subset, na.action, offset,
                                contrasts = NULL, parallel = FALSE, type = "mean",
                                epsilon = 1e-8, maxit = 100, trace = FALSE) {
  mnCheckFormula(formula)
  if (!is.logical(parallel) || length(parallel) != 1L || is.na(parallel))
    stop("'parallel' must be TRUE or FALSE", call. = FALSE)
  control <- brCategoricalControl(type, epsilon, maxit, trace)
  call <- match.call()
  mf <- mnFrame(call, parent.frame())
  d <- brCategoricalPrepare(call, mf, contrasts, "biasReducedAdjacent")
  K1 <- length(d$lev) - 1L
  cn <- colnames(d$X)
  p <- length(cn)
  keep <- brCategoricalKeep(d$Xg, d$m, control$epsilon)
  icAll <- match("(Intercept)", cn)
  lj <- d$lev[-length(d$lev)]
  if (parallel) {
    slopes <- setdiff(seq_len(p), icAll)
    nm <- c(if (!is.na(icAll)) paste(lj, "(Intercept)", sep = ":"), cn[slopes])
    kept <- c(if (!is.na(icAll) && icAll %in% keep) seq_len(K1),
              (!is.na(icAll)) * K1 + which(slopes %in% keep))
  } else {
    nm <- paste(rep(lj, each = p), cn, sep = ":")
    kept <- as.vector(outer(keep, (seq_len(K1) - 1L) * p, "+"))
  }
  ic <- match("(Intercept)", cn[keep])
  Tm <- acMap(length(keep), K1, parallel, if (is.na(ic)) integer() else ic)
  # the offsets o_j of the adjacent logits give the baseline logits
  # -sum_{j<k} o_j
  O <- brCategoricalOffset(d$offset, K1)
  Og <- if (!is.null(O)) O[d$first, , drop = FALSE]
  Ob <- if (!is.null(O)) -Og %*% outer(seq_len(K1), seq_len(K1), "<=")
  at <- if (is.na(ic)) integer() else if (parallel) seq_len(K1)
        else (seq_len(K1) - 1L) * length(keep) + ic
  fit <- mnFit(d$Xg[, keep, drop = FALSE], d$Yg, d$m, Tm, control, Ob,
               mnOffsetStart(Og, d$m, ncol(Tm), at))
  theta <- stats::setNames(rep(NA_real_, length(nm)), nm)
  theta[kept] <- fit$theta
  V <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  V[kept, kept] <- fit$eval$Finv
  if (!parallel) {
    # term by term, each with its K-1 categories
    perm <- as.vector(t(matrix(seq_len(p * K1), p, K1)))
    theta <- theta[perm]
    V <- V[perm, perm, drop = FALSE]
  }
  if (!is.null(O))
    dimnames(O) <- list(rownames(d$X), lj)
  out <- brCategoricalResult(d, fit, theta, V, NULL, control, "biasReducedAdjacent",
                             parallel = parallel, offset = O)
  out$coefficients <- theta
  X <- d$X
  attr(X, "offset") <- O
  out$fitted.values <- predict.biasReducedAdjacent(out, X, "probs", modelMatrix = TRUE)
  dimnames(out$fitted.values) <- list(rownames(d$X), d$lev)
  lp <- d$Y * log(ifelse(d$Y > 0, out$fitted.values, 1))
  out$loglik <- sum(lp)
  out
}

# The adjacent-category logits of every category pair, p x (K-1).
acAlpha <- function(object) {
  cn <- colnames(object$x)
  K1 <- length(object$lev) - 1L
  th <- object$coefficients
  th[is.na(th)] <- 0
  if (!object$parallel)
    return(matrix(th, length(cn), K1, byrow = TRUE))
  ic <- match("(Intercept)", cn)
  slopes <- setdiff(seq_along(cn), ic)
  A <- matrix(0, length(cn), K1)
  if (!is.na(ic))
    A[ic, ] <- th[seq_len(K1)]
  A[slopes, ] <- th[(!is.na(ic)) * K1 + seq_along(slopes)]
  A
}

#' @rdname biasReducedAdjacent
#' @param object A fit of `biasReducedAdjacent()`.
#' @param newdata A data frame of covariates; by default the data fitted.
#' @param ... Not used.
#' @export
predict.biasReducedAdjacent <- function(object, newdata = NULL, type = c("probs", "class", "link"),
                                        ...) {
  Al <- acAlpha(object)
  linkOf <- function(X) {
    O <- if (is.null(X)) object$offset else attr(X, "offset")
    if (is.null(X))
      X <- object$x
    out <- X %*% Al
    if (!is.null(O))
      out <- out + O
    dimnames(out) <- list(rownames(X), object$lev[-length(object$lev)])
    out
  }
  probsOf <- function(X) {
    # log(pi_k / pi_1) = -sum_{j<k} alpha_j
    E <- -t(apply(linkOf(X), 1L, cumsum))
    if (ncol(Al) == 1L)
      E <- t(E)
    out <- mnProbs(E)
    dimnames(out) <- list(rownames(X), object$lev)
    out
  }
  if (isTRUE(list(...)$modelMatrix))
    return(probsOf(newdata))
  brCategoricalPredict(object, newdata, type, probsOf, linkOf)
}
