#' Bias-reduced fitting of generalised linear models
#'
#' A fitting method for [glm()]: `glm(..., method = "biasReducedFit")` solves
#' bias-reducing adjusted score equations instead of the likelihood equations,
#' by quasi-Fisher scoring in which every iteration is one native
#' factorisation of the weighted model matrix (the Cholesky factor of its
#' cross-product where that is well conditioned, its QR otherwise); for the
#' standard families and links the whole iteration runs natively, except
#' with `trace = TRUE`. The estimates are finite under complete or quasi
#' separation, where maximum likelihood diverges. The result is a `glm`.
#'
#' Settings go through [glm()]'s `...` (or its `control` list):
#' `glm(y ~ x, family = binomial, method = "biasReducedFit", type = "median")`.
#'
#' The estimators (`type`), with \eqn{U} the score, \eqn{F} the Fisher
#' information and \eqn{b} the first-order bias of the maximum-likelihood
#' estimate ([glmBias()]):
#' * `"mean"`: mean bias reduction, \eqn{U + A = 0}{U + A = 0} with
#'   \eqn{A = -F b}{A = -F b} (Firth, 1993; Kosmidis and Firth, 2009);
#' * `"median"`: median bias reduction (Kenne Pagui, Salvan and Sartori, 2017;
#'   Kosmidis, Kenne Pagui and Sartori, 2020);
#' * `"mixed"`: the mean adjustment for the coefficients, the median one for
#'   the dispersion;
#' * `"jeffreys"`: maximises the likelihood penalised by the Jeffreys prior
#'   to the power `a`, \eqn{l + a \log |i|}{l + a log|i|}; for the binomial
#'   family with the logit link and the Poisson family with the log link,
#'   `a = 1/2` gives `"mean"` (not for the Gamma or inverse Gaussian
#'   families, whose dispersion enters the information);
#' * `"correction"`: the maximum-likelihood estimate minus its first-order
#'   bias;
#' * `"ML"`: maximum likelihood.
#'
#' The names other bias-reduction software uses are accepted too:
#' `"AS_mean"`, `"AS_median"`, `"AS_mixed"` and `"MPL_Jeffreys"` are
#' `"mean"`, `"median"`, `"mixed"` and `"jeffreys"`, and the fit reports
#' the name used here.
#'
#' For the gaussian, Gamma and inverse Gaussian families the dispersion is
#' estimated jointly with the coefficients from its own adjusted score (for
#' the gaussian family: `"ML"` gives RSS/n, `"mean"` RSS/(n - p), `"median"`
#' RSS/(n - p - 2/3)); `summary()`, `vcov()` and `predict(se.fit = TRUE)`
#' use it. With no residual degrees of freedom it is `NaN`, and so are the
#' standard errors, as [summary.glm()] gives them. The binomial and Poisson
#' families have dispersion 1; quasi families have no likelihood to adjust
#' and are refused.
#'
#' Each iteration takes the whole quasi-Fisher step \eqn{F^{-1}(U + A)}{F^-1
#' (U + A)}, with the dispersion solved at the iterate's means. The step is
#' halved only while its point is outside the family's range (`valideta`,
#' `validmu`), as [glm.fit()] halves, or while the adjusted score there is
#' a thousand times larger than here. The iteration stops when the adjusted
#' score in the metric of the inverse information, \eqn{(U + A)^T F^{-1} (U
#' + A)}{(U + A)' F^-1 (U + A)}, is at most `epsilon^2` (or, once at most
#' `epsilon`, stops falling, or the step moves the fit by no more than
#' rounding), a quantity that does not depend on the units
#' of the response or of the columns of the model matrix. Aliased columns,
#' including those beyond the number of rows or of covariate patterns, are
#' found once, at the start, by a pivoted QR with [glm.fit()]'s tolerance,
#' and come back as `NA`. The null deviance is that of the null model (the
#' intercept, with the offset) fitted with the same type and settings, or of
#' the offset alone without an intercept; binomial and Poisson null models
#' are fitted on their covariate patterns (one for each distinct offset)
#' where those are fewer than half the rows, whatever `collapse` says.
#'
#' Binomial and Poisson data often hold far fewer distinct covariate patterns
#' than rows. Rows with the same model-matrix row and offset add up to one
#' row, with their weighted mean response and their summed weight, and the
#' estimates of every type depend on the data only through these totals;
#' with a log link, Poisson rows add up whatever their offsets, as one row
#' with offset \eqn{\log(\sum w e^{o} / \sum w)}{log(sum w exp(o) / sum w)}.
#' With `collapse`, the iterations run on the patterns (found by
#' [rowGroups()]'s engine), and the result is the fit of the rows: fitted
#' values, linear predictors, residuals, weights, deviance, AIC, degrees of
#' freedom, effects and the QR are those of the rows, so that `summary()`,
#' `anova()`, `predict()`, `residuals()` and the influence measures give the
#' fit on every row's answers. The rows' QR and effects are written out when
#' first read whole (by `qr.qty()`, the influence measures, `saveRDS()` or a
#' change to them): `summary()`, `vcov()` and `predict()` read their first
#' rows alone, which the fit makes with its factorisation. The patterns start from the weighted means of
#' their rows' starting values, so `iter` can differ by one from a fit on the
#' rows; from a common `start` the two take the same steps. Other families
#' are not collapsed: their dispersion depends on more than the totals.
#'
#' @param x,y,weights,start,etastart,mustart,offset,family,intercept,singular.ok
#'   As for [glm.fit()].
#' @param control A list of settings: `type` (`"mean"`, the default,
#'   `"median"`, `"mixed"`, `"jeffreys"`, `"correction"` or `"ML"`, or an
#'   alias above), `a`
#'   (the power of the Jeffreys prior, default 1/2), `epsilon` (default
#'   1e-8), `maxit` (any finite number of at least 1; default 100), `trace`
#'   (default `FALSE`) and `collapse`:
#'   `TRUE` to fit a binomial or Poisson model on its distinct covariate
#'   patterns, `FALSE` to fit it on the rows, or `NA` (the default) to
#'   collapse when the patterns are fewer than half the rows. [glm()]
#'   collects its extra arguments into this list.
#' @return A list as [glm.fit()] returns, with `type`, `control`, for the
#'   families with one the estimated `dispersion`, for a fit on the
#'   covariate patterns their number, `patterns`, and where the type
#'   maximises a penalised likelihood (see [biasReducedFit-inference]) its
#'   value at the estimate, `penalised.loglik`; [glm()] makes it an object
#'   of class `c("biasReducedFit", "glm", "lm")`.
#' @references
#' Firth, D. (1993). Bias reduction of maximum likelihood estimates.
#' *Biometrika*, 80, 27--38.
#'
#' Kosmidis, I. and Firth, D. (2009). Bias reduction in exponential family
#' nonlinear models. *Biometrika*, 96, 793--804.
#'
#' Kenne Pagui, E. C., Salvan, A. and Sartori, N. (2017). Median bias
#' reduction of maximum likelihood estimates. *Biometrika*, 104, 923--938.
#'
#' Kosmidis, I., Kenne Pagui, E. C. and Sartori, N. (2020). Mean and median
#' bias reduction in generalized linear models. *Statistics and Computing*,
#' 30, 43--59.
#' @export
#' @examples
#' # complete separation: maximum likelihood diverges, these stay finite
#' sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5))
#' fit <- glm(y ~ x, family = binomial, data = sep, method = "biasReducedFit")
#' coef(fit)
#' summary(fit)
#' coef(update(fit, type = "median"))
#'
#' # Gamma regression with the dispersion estimated by median bias reduction
#' clotting <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
#'                        lot1 = c(118, 58, 42, 35, 27, 25, 21, 19, 18))
#' gfit <- glm(lot1 ~ log(u), data = clotting, family = Gamma,
#'             method = "biasReducedFit", type = "median")
#' gfit$dispersion
#' predict(gfit, se.fit = TRUE)$se.fit
#'
#' # 20000 Bernoulli rows with 12 covariate patterns: fitted on the patterns,
#' # reported on the rows
#' set.seed(1)
#' big <- data.frame(a = factor(sample(3, 20000, TRUE)), b = sample(4, 20000, TRUE))
#' big$y <- rbinom(20000, 1, plogis(-1 + 0.3 * big$b))
#' bfit <- glm(y ~ a + b, family = binomial, data = big, method = "biasReducedFit")
#' bfit$patterns
#' length(fitted(bfit))
#' all.equal(coef(bfit), coef(update(bfit, collapse = FALSE)))
biasReducedFit <- function(x, y, weights = NULL, start = NULL, etastart = NULL,
                           mustart = NULL, offset = NULL, family = stats::gaussian(),
                           control = list(), intercept = TRUE, singular.ok = TRUE) {
  control <- brControl(control)
  if (is.character(family))
    family <- get(family, mode = "function", envir = parent.frame())
  if (is.function(family))
    family <- family()
  fam <- brFamily(family)
  # ($ on a classed list looks for a method first: the name once)
  fname <- family$family
  if (is.object(x) || !is.matrix(x))
    x <- as.matrix(x)
  xnames <- dimnames(x)[[2L]]
  ynames <- if (is.matrix(y)) rownames(y) else names(y)
  # (NROW() and ncol() inline: every closure call counts in a small fit)
  nobs <- if (length(dy <- dim(y))) dy[1L] else length(y)
  nvars <- dim(x)[2L]
  # weights not given are 1: the standard binomial and Poisson families'
  # native pieces take them as NULL, and a vector of them is made where
  # the rows are fitted or R's own code needs one
  unit <- is.null(weights)
  # (offsets not given are 0: a vector of them is made below where the rows
  # are fitted, and a fit on the patterns makes none)
  zeroOffset <- is.null(offset)
  # a double x that may be fitted on its patterns is checked below, with
  # the offsets, on its patterns where they are found: a pass over the rows
  # less, since the row scan equals no finite value to one that is not, so
  # a pattern's row is finite where all its rows are
  laterX <- is.double(x) && nvars > 0L && !isFALSE(control$collapse) &&
    fname %in% c("binomial", "poisson")
  brCheckRows(if (!laterX) x, weights, if (!laterX) offset)

  # as glm.fit(): the family sets y, weights, n and mustart (the standard
  # binomial and Poisson ones natively, without n: one trial a row; their
  # mustart is made below where the rows are fitted, and a fit on the
  # patterns sums it there)
  n <- NULL
  init <- brInitialize(family, fam, y, weights)
  if (is.null(init) && is.null(weights))
    weights <- .Call(.native$brFilled, nobs, 1)
  if (!is.null(init)) {
    if (init$bad)
      stop(if (fname == "binomial") "y values must be 0 <= y <= 1"
           else "negative values not allowed for the 'Poisson' family")
    if (init$fractional)
      warning(gettextf("non-integer #successes in a %s glm!", "binomial"), domain = NA)
    y <- init$y
  } else if (is.null(mustart)) {
    eval(family$initialize)
  } else {
    mukeep <- mustart
    eval(family$initialize)
    mustart <- mukeep
  }
  # (the native initialize took only a finite y)
  if (is.null(init) && !allFinite(y))
    stop("NA/NaN/Inf in 'y'", call. = FALSE)
  # every weight 1, as the native initialize leaves them
  positive <- unit && !is.null(init)
  # glm.fit() fails there without saying why (x and the offsets said first)
  if (nobs && nvars && !positive && !(max(weights) > 0)) {
    if (laterX)
      brCheckRows(x, NULL, offset)
    stop("no row has a positive weight ('weights', or binomial trials): nothing to fit",
         call. = FALSE)
  }
  tol <- fitTolerance(control)

  # storage.mode<- copies even a double matrix
  xd <- x
  if (!is.double(xd))
    storage.mode(xd) <- "double"
  # the standard initialize's starting means, of the rows or of the patterns
  startMeans <- !is.null(init) && is.null(mustart) && is.null(etastart)
  pat <- brPatterns(xd, y, weights, offset, family, control$collapse,
                    codes = if (startMeans) fam$codes, check = laterX)
  if (laterX && is.null(pat))
    brCheckRows(xd, NULL, offset)
  if (is.null(pat)) {
    if (is.null(weights))
      weights <- .Call(.native$brFilled, nobs, 1)
    # (the native initialize leaves an integer binomial y as it is: the
    # patterns read it so, the rows' fit and object take doubles, as R's
    # own initialize makes them; another initialize's y stays as it left it)
    if (!is.null(init) && is.integer(y) && fname == "binomial")
      y <- as.double(y)
    if (startMeans)
      mustart <- .Call(.native$brFamilyStart, y, asDouble(weights), fam$codes, TRUE)$mustart
    if (zeroOffset)
      offset <- .Call(.native$brFilled, nobs, 0)
  }
  # what is fitted (the rows, or their patterns), and where the model and
  # its null model start
  # the native iteration checks the start it is given as R would: a start
  # from the means that it takes is not checked twice
  fromMeans <- is.null(start) || !is.null(etastart)
  native <- fromMeans && !is.null(fam$codes) && nvars > 0L
  fit <- NULL
  quick <- FALSE
  if (is.null(pat)) {
    d <- list(x = xd, y = y, weights = weights, offset = offset, zeroOffset = zeroOffset)
    if (native && nrow(xd) >= nvars && !fam$disp && !control$trace &&
        control$type != "correction") {
      # the binomial and Poisson rows from their start, natively as brFit()
      # would take them there, without its frames: the start is not
      # checked twice (brLoop checks it), and NULL leaves the fit to brFit()
      eta <- eta0 <- if (is.null(etastart)) family$linkfun(mustart) else etastart
      codes <- fam$codes
      rows <- list(y = if (is.double(y)) y else as.double(y),
                   weights = if (is.double(weights)) weights else as.double(weights),
                   offset = if (is.double(offset)) offset else as.double(offset))
      fit <- brNativeLoop(xd, rows$y, rows$weights, rows$offset, codes,
                          brTypeCode(control$type), control, NULL,
                          if (is.double(eta)) eta else as.double(eta), 0, tol,
                          codes[2L] != canonicalLinks[codes[1L]], NULL, NULL,
                          brLoopScratch(nrow(xd)), NULL, NA_real_, seq_len(nvars))
      if (!is.null(fit) && !fit$converged) {
        safe <- brAscent(d, eta, NULL, family, fam, control, tol, control$type, singular.ok)
        if (!is.null(safe))
          fit <- safe
      }
      quick <- !is.null(fit)
    } else {
      eta0 <- brStartEta(xd, offset, family, NULL, etastart, mustart, xnames,
                         !(native && nrow(xd) >= nvars))
      eta <- if (fromMeans) eta0 else brStartEta(xd, offset, family, start, NULL, NULL, xnames)
    }
  } else {
    d <- list(x = pat$x, y = pat$y, weights = pat$weights, offset = pat$offset)
    # the start of each pattern: the weighted mean of its rows' starting means
    mug <- if (startMeans) pat$start
    else {
      mu0 <- if (!is.null(etastart)) family$linkinv(etastart) else mustart
      if (length(mu0) != nobs || !is.double(mu0))
        mu0 <- rep_len(as.double(mu0), nobs)
      brPatternMeans(pat, mu0, weights)
    }
    eta0 <- brStartEta(pat$x, pat$offset, family, NULL, NULL, mug, xnames,
                       !(native && nrow(pat$x) >= nvars))
    eta <- if (fromMeans) eta0 else brStartEta(pat$x, pat$offset, family, start, NULL, NULL, xnames)
  }
  if (is.null(fit))
    fit <- brFit(d, eta, if (is.null(etastart)) start, family, fam, control, tol, singular.ok)
  # the patterns' linear predictors, which brGlmObject() takes to the rows
  if (!is.null(pat))
    fit$etag <- drop(pat$x[, fit$keep, drop = FALSE] %*% fit$beta)
  keep <- fit$keep
  if (!fit$converged)
    warning("biasReducedFit: algorithm did not converge", call. = FALSE)
  nullFit <- brNullFit(x, d, eta0, intercept, family, fam, control, tol, fit$scratch,
                       if (quick) fit$muSum)

  coef <- rep(NA_real_, nvars)
  coef[keep] <- fit$beta
  names(coef) <- xnames
  out <- if (quick) brRowsObject(xd, coef, fit, rows, y, weights, family, fam, control,
                                 intercept, tol, xnames, ynames, nullFit)
  quick <- !is.null(out)
  if (!quick)
    out <- brGlmObject(xd, keep, coef, fit, y, weights, offset, n, family, fam, control,
                       intercept, tol, xnames, ynames, pat, nullFit, positive,
                       doubleY = !is.null(init) && fname == "binomial")
  # l + a log|F| at the estimate, where the type maximises it; aic is
  # -2 l + 2 rank
  a <- brPenaltyPower(fam, control)
  if (!is.null(a)) {
    # the diagonal of R by index (diag() checks and names its result)
    logdet <- 2 * sum(log(abs(out$R[seq.int(1L, by = nrow(out$R) + 1L, length.out = out$rank)])))
    out$penalised.loglik <- if (fam$disp)
      brPenalised(family, fam, y, out$fitted.values, weights, out$dispersion, out$rank, logdet, a)
    else out$rank - out$aic / 2 + a * logdet
  }
  # glm.fit()'s warnings at the boundary, whatever the type
  # (the extremes of the means, without logical vectors of every row)
  edge <- 10 * .Machine$double.eps
  if (fname == "binomial" || fname == "poisson") {
    mu <- out$fitted.values
    # (the weights are checked: none is negative or NA; a native object
    # was made only where all are positive)
    if (!quick && !positive && length(weights) && !(min(weights) > 0))
      mu <- mu[weights > 0]
    else if (!is.null(pat) && (!pat$logLink || zeroOffset))
      mu <- mu[pat$first]  # the rows of a pattern share its mean
    lo <- if (length(mu)) min(mu) else Inf
    hi <- if (length(mu)) max(mu) else -Inf
  }
  if (fname == "binomial" && (hi > 1 - edge || lo < edge))
    warning("biasReducedFit: fitted probabilities numerically 0 or 1 occurred", call. = FALSE)
  if (fname == "poisson" && lo < edge)
    warning("biasReducedFit: fitted rates numerically 0 occurred", call. = FALSE)
  if (isTRUE(fit$mlBoundary))
    warnNoEstimate(family, fit$mlMu, d$weights, "its bias correction")
  out
}

# The glm object of a fit that the native loop took from the start on the
# rows, all of full rank, where it ended on the Cholesky factor with every
# row counting: what brGlmObject() makes of it there, from the same native
# call, natively (the R code's many small steps cost a sixth of a small
# fit). rows: the doubles of y, the prior weights and the offsets. NULL
# where brGlmObject() must make it.
brRowsObject <- function(x, coef, fit, rows, y, weights, family, fam, control, intercept,
                         tol, xnames, ynames, nullFit)
  .Call(.native$brRowsObject, x, coef, fit, rows$y, rows$weights, rows$offset, y, weights, family,
        fam$codes, control, control$type, as.integer(intercept), tol, xnames, ynames,
        if (!is.null(nullFit)) asDouble(nullFit$beta))

# What the standard binomial and Poisson families' initialize makes of a
# response vector, from one native pass (brFamilyStart); NULL where the
# family's own initialize must run: another family or initialize, a
# response that is a matrix, a factor or not finite. weights: NULL for 1s.
stdInitialize <- list(binomial = stats::binomial()$initialize, poisson = stats::poisson()$initialize)

brInitialize <- function(family, fam, y, weights) {
  f <- family$family
  # (codes are of binomial and Poisson families below 3)
  if (is.null(fam$codes) || fam$codes[1L] > 2L || is.object(y) || !is.null(dim(y)) ||
      !(is.double(y) || is.integer(y)) || (!is.null(weights) && length(weights) != length(y)) ||
      !allFinite(y) || !.Call(.native$brIdentical, family$initialize, stdInitialize[[f]]))
    return(NULL)
  .Call(.native$brFamilyStart, y, if (is.null(weights)) NULL else asDouble(weights), fam$codes,
        FALSE)
}

# The rows' model matrix, prior weights and offsets, each NULL where it is
# not to be checked, checked as glm.fit() checks them (its least squares
# refuses non-finite values); min() and max() read in place (range()
# copies a matrix into a vector).
brCheckRows <- function(x, weights, offset) {
  # one native pass where all is well; R's own checks find what is not
  k <- .Call(.native$brRowsCheck, x, weights, offset)
  if (!is.na(k) && k == 0L)
    return(invisible())
  if (!(length(weights) && isTRUE(min(weights) >= 0)) && any(weights < 0))
    stop("negative weights not allowed", call. = FALSE)
  if (length(x) && !allFinite(x))
    stop("NA/NaN/Inf in 'x'", call. = FALSE)
  if (!allFinite(offset))
    stop("NA/NaN/Inf in 'offset'", call. = FALSE)
}

# NA, NaN and +-Inf make the extremes of a vector non-finite (and the sum
# of doubles, one pass, unless finite ones overflow it)
allFinite <- function(v)
  length(v) == 0L || is.double(v) && !is.object(v) && is.finite(sum(v)) ||
    is.integer(v) && !is.object(v) && !anyNA(v) || is.finite(min(v)) && is.finite(max(v))

# The linear predictor to start from, as glm.fit() chooses it, checked
# unless `check` is FALSE.
brStartEta <- function(x, offset, family, start, etastart, mustart, xnames, check = TRUE) {
  eta <- if (!is.null(etastart)) etastart
         else if (!is.null(start)) {
           if (length(start) != ncol(x))
             stop(gettextf("length of 'start' should equal %d and correspond to initial coefs for %s",
                           ncol(x), paste(deparse(xnames), collapse = ", ")), call. = FALSE)
           offset + if (ncol(x)) drop(x %*% start) else 0
         }
         else family$linkfun(mustart)
  if (!check)
    return(eta)
  mu <- family$linkinv(eta)
  if (!(family$validmu(mu) && family$valideta(eta)))
    stop("cannot find valid starting values: please specify some", call. = FALSE)
  eta
}

# Where scoring fails or does not converge and the type maximises a
# penalised likelihood: the fit again from the start with steps that may
# not lower it. Scoring's whole steps can overshoot into divergence (a
# Jeffreys fit of an inverse Gaussian log link, or of a cloglog link under
# separation, from glm()'s start), where ascent reaches the maximum. NULL
# where the type has none, or ascent fails or does not converge either.
brAscent <- function(d, eta, beta, family, fam, control, tol, type, singular.ok, scratch = NULL) {
  a <- brPenaltyPower(fam, list(type = type, a = control$a))
  if (is.null(a))
    return(NULL)
  fit <- tryCatch(brIterate(d$x, d$y, d$weights, d$offset, eta, beta, family, fam, control, tol,
                            type, singular.ok, penalty = a, scratch = scratch),
                  error = function(e) NULL)
  if (!is.null(fit) && fit$converged) fit
}

# The fit of one type on data d (x, y, weights, offset), from eta (and
# beta, when given): the iteration, and for "correction" its one step.
brFit <- function(d, eta, beta, family, fam, control, tol, singular.ok, scratch = NULL) {
  type <- control$type
  iterType <- if (type == "correction") "ML" else type
  fit <- tryCatch(brIterate(d$x, d$y, d$weights, d$offset, eta, beta, family, fam, control, tol,
                            iterType, singular.ok, scratch = scratch),
                  error = function(e) e)
  if (inherits(fit, "error") || !fit$converged) {
    safe <- brAscent(d, eta, beta, family, fam, control, tol, iterType, singular.ok, scratch)
    if (!is.null(safe))
      fit <- safe
  }
  if (inherits(fit, "error"))
    stop(fit)
  if (type == "correction") {
    # the correction of an estimate at infinity is no estimate: the caller
    # warns
    mu <- family$linkinv(fit$eta)
    boundary <- nearBoundary(family, mu, d$weights)
    fit <- brCorrect(fit, d$x[, fit$keep, drop = FALSE], d$y, d$weights, d$offset, family,
                     fam, tol)
    # a correction of an estimate at infinity can leave the family's range
    # (a Poisson rate past exp()'s range): no glm object can hold it
    if (!brValid(family, fit$eta, family$linkinv(fit$eta)))
      stop("the bias-corrected estimate lies outside the family's range (its linear ",
           "predictors or fitted means are not valid)",
           if (boundary) paste0(": the maximum-likelihood estimate may not exist; bias-reduced ",
                                "fitting (type = \"mean\" or type = \"median\") gives finite ",
                                "estimates"), call. = FALSE)
    fit$mlBoundary <- boundary
    fit$mlMu <- mu
  }
  fit
}

# The null model, the intercept with the offset, fitted as the model was:
# its intercept (0 without one) and whether it converged; NULL when the
# model is its own null model (glm() refits an intercept alone to find the
# null deviance with an offset). scratch: the model's fit's, to reuse.
brNullFit <- function(x, d, eta0, intercept, family, fam, control, tol, scratch = NULL,
                      muSum = NULL) {
  if (!intercept)
    return(list(beta = 0, converged = TRUE))
  if (ncol(x) == 1L && all(x == 1))
    return(NULL)
  # (the native fit has no trace)
  fit <- brNullNative(d, eta0, family, fam, control, tol, muSum)
  if (is.null(fit)) {
    control$trace <- FALSE
    fit <- brNullRows(d, eta0, family, fam, control, tol, scratch)
  }
  if (!fit$converged)
    warning("biasReducedFit: fitting to calculate the null deviance did not converge -- ",
            "increase 'maxit'?", call. = FALSE)
  list(beta = fit$beta, converged = fit$converged)
}

# The null model on the rows, or on the patterns of their offsets.
brNullRows <- function(d, eta0, family, fam, control, tol, scratch) {
  one <- matrix(1, nrow(d$x), 1L)
  # binomial and Poisson null models have as many patterns as offsets: on
  # rows with few distinct offsets they are fitted on those, whatever the
  # model was fitted on (its null deviance is that of the rows either way)
  pat <- brPatterns(one, d$y, d$weights, d$offset, family,
                    if (isFALSE(control$collapse)) NA else control$collapse, quiet = TRUE)
  if (is.null(pat)) {
    nd <- list(x = one, y = d$y, weights = d$weights, offset = d$offset)
  } else {
    nd <- list(x = pat$x, y = pat$y, weights = pat$weights, offset = pat$offset)
    eta0 <- family$linkfun(brPatternMeans(pat, family$linkinv(eta0), d$weights))
  }
  brFit(nd, eta0, NULL, family, fam, control, tol, TRUE, scratch)
}

oneByOne <- matrix(1, 1L, 1L)

# The null model of a standard binomial or Poisson fit on its one covariate
# pattern (a constant offset, or any with a log link), as brNullFit() fits
# it there, without the pattern's row numbers or the iteration's R frame:
# the same totals, start and native iteration. The loop's result; NULL
# where the rows do not make one pattern, or where it must start in R.
brNullNative <- function(d, eta0, family, fam, control, tol, muSum = NULL) {
  codes <- fam$codes
  n <- nrow(d$x)
  if (is.null(codes) || codes[1L] > 2L || control$type == "correction")
    return(NULL)
  # (collapse is TRUE, FALSE or NA here; the model's FALSE leaves it to the
  # null model's patterns)
  collapse <- control$collapse
  if (!is.na(collapse) && !collapse)
    collapse <- NA
  if (n < if (is.na(collapse)) 3L else 1L)
    return(NULL)
  # (a Poisson log link of stats' own functions has the mean e^eta)
  stock <- isTRUE(fam$stock)
  logLink <- if (stock) codes[1L] == 2L && codes[2L] == logCode else brLogLink(family)
  # (offsets not given are 0)
  if (!logLink && !isTRUE(d$zeroOffset) && !brConstant(d$offset))
    return(NULL)
  w <- d$weights
  if (!is.double(w))
    w <- as.double(w)
  y <- d$y
  tot <- .Call(.native$patternTotals, NULL, 1L, w, if (is.double(y)) y else as.double(y),
               if (logLink) asDouble(d$offset), NULL)
  if (!is.finite(tot$weights) || !is.finite(tot$y))
    return(NULL)
  # the weighted mean of the rows' starting means, the inverse link natively
  # (muSum: the model's native fit summed them at its start, eta0)
  mug <- if (tot$weights == 0) family$linkinv(eta0[1L])
         else if (stock && !is.null(muSum)) muSum / tot$weights
         else if (stock) .Call(.native$patternMeanTotals, NULL, 1L, w,
                               if (is.double(eta0)) eta0 else as.double(eta0), codes)$y
         else .Call(.native$patternTotals, NULL, 1L, w, asDouble(family$linkinv(eta0)), NULL, NULL)$y
  eta <- family$linkfun(mug)
  res <- .Call(.native$brLoop, oneByOne, tot$y, tot$weights,
               if (logLink) tot$offset else asDouble(d$offset[1L]), codes,
               brTypeCode(control$type), control$a, NULL,
               if (is.double(eta)) eta else as.double(eta), 0,
               c(control$epsilon, as.double(control$maxit)), tol,
               codes[2L] != canonicalLinks[codes[1L]], NULL, NULL, brLoopScratch(1L)$ptr, NULL)
  if (is.null(res))
    return(NULL)
  list(beta = res$beta, converged = res$converged)
}
