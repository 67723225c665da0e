#' Bias-reduced fitting of generalised linear models
#'
#' A fitting method for [glm()]: `glm(..., method = "biasReducedFit")` solves
#' bias-reducing adjusted score equations instead of the likelihood equations,
#' by quasi-Fisher scoring in which every iteration is one native QR of the
#' weighted model matrix. The estimates are finite under complete or quasi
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
#'   to the power `a`, \eqn{l + a \log |i|}{l + a log|i|}; with a canonical
#'   link and `a = 1/2` it is `"mean"`;
#' * `"correction"`: the maximum-likelihood estimate minus its first-order
#'   bias;
#' * `"ML"`: maximum likelihood.
#'
#' For the gaussian, Gamma and inverse Gaussian families the dispersion is
#' estimated jointly with the coefficients from its own adjusted score (for
#' the gaussian family: `"ML"` gives RSS/n, `"mean"` RSS/(n - p), `"median"`
#' RSS/(n - p - 2/3)); `summary()`, `vcov()` and `predict(se.fit = TRUE)`
#' use it. The binomial and Poisson families have dispersion 1; quasi
#' families have no likelihood to adjust and are refused.
#'
#' Each iteration takes the step \eqn{F^{-1}(U + A)}{F^-1 (U + A)}, halved
#' while its largest absolute element exceeds that of the step before, and
#' the iteration stops when the largest absolute change of the parameters
#' falls below `epsilon`. Aliased columns are found once, at the start, by a
#' pivoted QR with [glm.fit()]'s tolerance, and come back as `NA`. The null
#' deviance is that of [glm.fit()]: the weighted mean of the response, or the
#' offset alone.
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
#' fit on every row's answers. The patterns start from the weighted means of
#' their rows' starting values, so `iter` can differ by one from a fit on the
#' rows; from a common `start` the two take the same steps. Other families
#' are not collapsed: their dispersion depends on more than the totals.
#'
#' @param x,y,weights,start,etastart,mustart,offset,family,intercept,singular.ok
#'   As for [glm.fit()].
#' @param control A list of settings: `type` (`"mean"`, the default,
#'   `"median"`, `"mixed"`, `"jeffreys"`, `"correction"` or `"ML"`), `a`
#'   (the power of the Jeffreys prior, default 1/2), `epsilon` (default
#'   1e-8), `maxit` (default 100), `trace` (default `FALSE`) and `collapse`:
#'   `TRUE` to fit a binomial or Poisson model on its distinct covariate
#'   patterns, `FALSE` to fit it on the rows, or `NA` (the default) to
#'   collapse when the patterns are fewer than half the rows. [glm()]
#'   collects its extra arguments into this list.
#' @return A list as [glm.fit()] returns, with `type`, `control`, for the
#'   families with one the estimated `dispersion`, and for a fit on the
#'   covariate patterns their number, `patterns`; [glm()] makes it an object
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
  x <- as.matrix(x)
  xnames <- dimnames(x)[[2L]]
  ynames <- if (is.matrix(y)) rownames(y) else names(y)
  nobs <- NROW(y)
  nvars <- ncol(x)
  if (is.null(weights))
    weights <- rep.int(1, nobs)
  if (is.null(offset))
    offset <- rep.int(0, nobs)
  if (any(weights < 0))
    stop("negative weights not allowed", call. = FALSE)

  # as glm.fit(): the family sets y, weights, n and mustart
  n <- NULL
  if (is.null(mustart)) {
    eval(family$initialize)
  } else {
    mukeep <- mustart
    eval(family$initialize)
    mustart <- mukeep
  }
  tol <- fitTolerance(control)

  # storage.mode<- copies even a double matrix
  xd <- x
  if (!is.double(xd))
    storage.mode(xd) <- "double"
  pat <- brPatterns(xd, y, weights, offset, family, control$collapse)
  if (is.null(pat)) {
    eta <- brStartEta(xd, offset, family, start, etastart, mustart, xnames)
    fit <- brFit(xd, y, weights, offset, eta, start, family, fam, control, tol, singular.ok)
  } else {
    # the start of each pattern: the weighted mean of its rows' starting means
    mu0 <- if (!is.null(etastart)) family$linkinv(etastart) else mustart
    if (length(mu0) != nobs || !is.double(mu0))
      mu0 <- rep_len(as.double(mu0), nobs)
    mug <- .Call(.native$patternTotals, pat$g, pat$n, as.double(weights), mu0, NULL)$y
    empty <- pat$weights == 0
    mug[empty] <- mu0[pat$first[empty]]
    eta <- brStartEta(pat$x, pat$offset, family, if (is.null(etastart)) start, NULL, mug, xnames)
    fit <- brFit(pat$x, pat$y, pat$weights, pat$offset, eta, start, family, fam, control, tol,
                 singular.ok)
    fit$eta <- offset + drop(pat$x[, fit$keep, drop = FALSE] %*% fit$beta)[pat$g]
  }
  keep <- fit$keep
  if (!fit$converged)
    warning("biasReducedFit: algorithm did not converge", call. = FALSE)

  coef <- rep(NA_real_, nvars)
  coef[keep] <- fit$beta
  names(coef) <- xnames
  brGlmObject(xd, keep, coef, fit, y, weights, offset, n, family, fam, control,
              intercept, tol, xnames, ynames, pat)
}

# The linear predictor to start from, as glm.fit() chooses it.
brStartEta <- function(x, offset, family, start, etastart, mustart, xnames) {
  eta <- if (!is.null(etastart)) etastart
         else if (!is.null(start)) {
           if (length(start) != ncol(x))
             stop(gettextf("length of 'start' should equal %d and correspond to initial coefs for %s",
                           ncol(x), paste(deparse(xnames), collapse = ", ")), call. = FALSE)
           offset + if (ncol(x)) drop(x %*% start) else 0
         }
         else family$linkfun(mustart)
  mu <- family$linkinv(eta)
  if (!(family$validmu(mu) && family$valideta(eta)))
    stop("cannot find valid starting values: please specify some", call. = FALSE)
  eta
}

brFit <- function(x, y, weights, offset, eta, start, family, fam, control, tol, singular.ok) {
  type <- control$type
  fit <- brIterate(x, y, weights, offset, eta, start, family, fam, control, tol,
                   if (type == "correction") "ML" else type, singular.ok)
  if (type == "correction")
    fit <- brCorrect(fit, x[, fit$keep, drop = FALSE], y, weights, offset, family, fam, tol)
  fit
}

# The covariate patterns to fit instead of the rows, or NULL. Binomial and
# Poisson rows with the same model-matrix row and offset add up to one row:
# the weighted mean response, with the summed weight. Every term of the
# score, the information and the adjustments is a sum over rows of the
# prior weight times a function of the linear predictor, so the patterns'
# estimates are the rows' own. With a log link mu is e^offset times a
# function of the model-matrix row, so rows add up whatever their offsets,
# the pattern's offset being log(sum w e^offset / sum w). Other families
# have a dispersion that the patterns' totals do not determine.
brPatterns <- function(x, y, weights, offset, family, collapse) {
  if (isFALSE(collapse) || ncol(x) == 0L)
    return(NULL)
  if (!family$family %in% c("binomial", "poisson")) {
    if (isTRUE(collapse))
      stop(sprintf(paste("'collapse = TRUE' needs the binomial or poisson family: the %s",
                         "family's dispersion depends on more than the totals of each",
                         "covariate pattern"), family$family), call. = FALSE)
    return(NULL)
  }
  eta <- c(-3, 0, 2)
  logLink <- family$family == "poisson" && identical(family$linkinv(eta), exp(eta))
  # a constant offset separates no rows
  extra <- if (!logLink && !isTRUE(all(offset == offset[1L]))) as.double(offset)
  g <- .Call(.native$rowScan, x, FALSE, 1L, extra)
  G <- attr(g, "n")
  if (is.na(collapse) && 2 * G >= nrow(x))
    return(NULL)
  tot <- .Call(.native$patternTotals, g, G, as.double(weights), as.double(y),
               if (logLink) as.double(offset))
  list(g = g, n = G, first = tot$first, x = x[tot$first, , drop = FALSE], y = tot$y,
       weights = tot$weights, offset = if (logLink) tot$offset else offset[tot$first],
       logLink = logLink)
}

brTypes <- c("mean", "median", "mixed", "jeffreys", "correction", "ML")

brControl <- function(control) {
  if (!is.list(control))
    stop("'control' must be a list of settings", call. = FALSE)
  known <- c("type", "a", "epsilon", "maxit", "trace", "collapse")
  nm <- names(control)
  if (length(control) && (is.null(nm) || any(!nzchar(nm))))
    stop("every setting of biasReducedFit must be named", call. = FALSE)
  bad <- setdiff(nm, known)
  if (length(bad))
    stop(sprintf("unknown setting%s of biasReducedFit: %s; the settings are %s",
                 if (length(bad) > 1L) "s" else "", paste(sQuote(bad, FALSE), collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  out <- list(type = "mean", a = 1 / 2, epsilon = 1e-8, maxit = 100L, trace = FALSE,
              collapse = NA)
  out[names(control)] <- control
  if (!is.character(out$type) || length(out$type) != 1L || !out$type %in% brTypes)
    stop(sprintf("'type' must be one of %s, not %s", paste(dQuote(brTypes, FALSE), collapse = ", "),
                 paste(deparse(out$type), collapse = "")), call. = FALSE)
  if (!is.numeric(out$a) || length(out$a) != 1L || !is.finite(out$a) || out$a <= 0)
    stop("'a' must be one positive number", call. = FALSE)
  if (!is.numeric(out$epsilon) || length(out$epsilon) != 1L || !is.finite(out$epsilon) ||
      out$epsilon <= 0)
    stop("'epsilon' must be one positive number", call. = FALSE)
  if (!is.numeric(out$maxit) || length(out$maxit) != 1L || !is.finite(out$maxit) || out$maxit < 1)
    stop("'maxit' must be one number of at least 1", call. = FALSE)
  if (!is.logical(out$trace) && !is.numeric(out$trace) || length(out$trace) != 1L || is.na(out$trace))
    stop("'trace' must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(out$collapse) || length(out$collapse) != 1L)
    stop("'collapse' must be TRUE, FALSE or NA (to decide from the data)", call. = FALSE)
  out$maxit <- as.integer(out$maxit)
  out
}

# What the adjustments need of a family beyond glm's family object: V'(mu),
# whether it has a dispersion, and the function a() of its dispersion part
# (a1, a2, a3 its derivatives at u = -m / phi).
brFamily <- function(family) {
  if (!inherits(family, "family"))
    stop("'family' must be a family object, such as binomial()", call. = FALSE)
  name <- family$family
  if (startsWith(name, "quasi"))
    stop(sprintf(paste("biasReducedFit does not fit the %s family: a quasi family has no",
                       "likelihood to adjust; use binomial, poisson, gaussian, Gamma or",
                       "inverse.gaussian"), name), call. = FALSE)
  logA <- list(a1 = function(u) -1 / u, a2 = function(u) 1 / u^2, a3 = function(u) -2 / u^3,
               shift = 0)
  out <- switch(name,
    binomial = list(dV = function(mu) 1 - 2 * mu, disp = FALSE),
    poisson = list(dV = function(mu) rep(1, length(mu)), disp = FALSE),
    gaussian = c(list(dV = function(mu) rep(0, length(mu)), disp = TRUE), logA),
    inverse.gaussian = c(list(dV = function(mu) 3 * mu^2, disp = TRUE), logA),
    Gamma = list(dV = function(mu) 2 * mu, disp = TRUE,
                 a1 = function(u) 2 * (log(-u) - digamma(-u) + 1),
                 a2 = function(u) 2 * (trigamma(-u) + 1 / u),
                 a3 = function(u) 2 * (-psigamma(-u, 2L) - 1 / u^2),
                 shift = 2),
    stop(sprintf(paste("biasReducedFit does not fit the %s family; it fits binomial, poisson,",
                       "gaussian, Gamma and inverse.gaussian"), name), call. = FALSE)
  )
  out
}

# The dispersion's score, information and adjustment at phi (Kosmidis,
# Kenne Pagui and Sartori, 2020), from q_i: the part of -2 l that
# multiplies 1 / phi (the deviance contribution, plus 2 m_i for Gamma).
brPhiPieces <- function(fam, q, m, phi, p, type, a) {
  u <- -m / phi
  a2 <- fam$a2(u)
  s2 <- sum(m^2 * a2)
  r3 <- sum(m^3 * fam$a3(u)) / (phi^2 * s2)
  adj <- switch(type,
    mean = (p - 2) / (2 * phi) + r3 / 2,
    median = , mixed = p / (2 * phi) + r3 / 6,
    jeffreys = 2 * a * (-(p + 4) / (2 * phi) + r3 / 2),
    0)
  list(score = sum(q - m * fam$a1(u)) / (2 * phi^2), info = s2 / (2 * phi^4), adj = adj)
}

# Maximum likelihood for phi at fixed mu: scoring on its own score.
brPhiML <- function(fam, q, m) {
  phi <- sum(q - fam$shift * m) / sum(m)
  if (!is.finite(phi))
    stop("the dispersion cannot be estimated: the deviance is not finite", call. = FALSE)
  if (phi <= 0)
    return(.Machine$double.eps)
  for (i in 1:50) {
    pc <- brPhiPieces(fam, q, m, phi, 0, "ML", 0)
    step <- pc$score / pc$info
    while (phi + step <= 0) step <- step / 2
    phi <- phi + step
    if (abs(step) <= 1e-12 * phi) break
  }
  phi
}

# What an iteration needs at eta: the working weights w (sw their roots, 0
# for rows left out), the rows whose leverage is more than rounding noise,
# and for the dispersion q, the part of -2 l that multiplies 1 / phi (the
# deviance contribution, plus 2 m_i for Gamma).
brWorking <- function(family, fam, eta, y, weights) {
  good <- weights > 0
  mu <- family$linkinv(eta)
  mu1 <- family$mu.eta(eta)
  V <- family$variance(mu)
  w <- weights * mu1^2 / V
  ok <- good & w > 0 & is.finite(w)
  sw <- sqrt(w)
  sw[!ok] <- 0
  list(mu = mu, mu1 = mu1, V = V, w = w, ok = ok, sw = sw,
       lev = ok & w > .Machine$double.eps * max(w[ok]),
       q = if (fam$disp) family$dev.resids(y, mu, weights)[good] + fam$shift * weights[good])
}

# The quasi-Fisher scoring of one type. eta is the start; beta NULL means
# that the first step starts from eta alone.
brIterate <- function(x, y, weights, offset, eta, beta, family, fam, control, tol, type,
                      singular.ok) {
  good <- weights > 0
  xk <- x
  keep <- seq_len(ncol(x))
  p <- ncol(xk)
  phi <- if (fam$disp) NA_real_ else 1
  eps <- control$epsilon
  prev <- Inf
  converged <- FALSE
  median <- type == "median"
  mu2fun <- if (type != "ML" && p > 0) muSecondFun(family, eta)
  for (iter in seq_len(control$maxit)) {
    wk <- brWorking(family, fam, eta, y, weights)
    mu <- wk$mu
    mu1 <- wk$mu1
    V <- wk$V
    w <- wk$w
    ok <- wk$ok
    sw <- wk$sw
    lev <- wk$lev

    phiStep <- NULL
    if (fam$disp) {
      q <- wk$q
      # The first step may start from the response itself (mu = y for the
      # gaussian family): phi starts at its ML estimate after that step.
      if (is.na(phi))
        phi <- brPhiML(fam, q, weights[good])
      if (!is.null(beta)) {
        pc <- brPhiPieces(fam, q, weights[good], phi, p, type, control$a)
        phiStep <- (pc$score + pc$adj) / pc$info
      }
    }

    t <- sw * (eta - offset + (y - mu) / mu1)
    t[!ok] <- 0
    vm <- NULL
    if (type != "ML" && p > 0) {
      mu2 <- mu2fun(eta)
      ah <- phi * switch(type,
        jeffreys = control$a * (2 * mu2 / mu1 - fam$dV(mu) * mu1 / V),
        mu2 / (2 * mu1)) / sw
      ah[!lev] <- 0
      if (median) {
        vm <- phi * (mu1 * fam$dV(mu) / (6 * V) - mu2 / (2 * mu1)) / sw
        vm[!lev] <- 0
      }
    } else {
      ah <- numeric(length(eta))
    }
    res <- if (p > 0) .Call(.native$brStep, xk, sw, t, ah, vm, tol)
    if (is.null(res) && iter == 1L && p > 0) {
      # aliased columns, once, from the weights at the start, as glm.fit() finds them
      keep <- brAliased(x, sw, tol, singular.ok)
      xk <- x[, keep, drop = FALSE]
      p <- length(keep)
      if (!is.null(beta))
        beta <- beta[keep]
      res <- .Call(.native$brStep, xk, sw, t, ah, vm, tol)
    }
    bnew <- if (p > 0) res$coefficients else numeric()
    # the last factorisation and its weights, as glm.fit() returns them
    last <- list(qr = res, w = w, ok = ok)
    if (p > 0 && is.null(res))
      stop(sprintf("the weighted model matrix became rank deficient at iteration %d", iter),
           call. = FALSE)
    if (!all(is.finite(bnew)) || (!is.null(phiStep) && !is.finite(phiStep)))
      stop(sprintf("non-finite estimates at iteration %d: try other starting values", iter),
           call. = FALSE)

    if (is.null(beta)) {
      step <- rep(Inf, p)
      beta <- bnew
      if (fam$disp) phi <- NA_real_
    } else {
      step <- c(bnew - beta, phiStep)
      size <- max(abs(step), 0)
      if (size < eps) {
        converged <- TRUE
        beta <- bnew
        if (fam$disp) phi <- phi + phiStep
        eta <- offset + drop(xk %*% beta)
        break
      }
      # halve while the step is larger than the one before; keep phi positive
      k <- 0
      while ((size > prev || (fam$disp && phi + step[p + 1L] <= 0)) && k < 30) {
        step <- step / 2
        size <- size / 2
        k <- k + 1
      }
      prev <- size
      beta <- beta + step[seq_len(p)]
      if (fam$disp) phi <- phi + step[p + 1L]
    }
    eta <- offset + if (p > 0) drop(xk %*% beta) else 0
    if (isTRUE(control$trace) || control$trace > 0)
      cat(sprintf("iteration %d: largest change %.3g\n", iter, max(abs(step))))
  }
  if (p == 0) converged <- TRUE
  list(beta = beta, phi = if (fam$disp) phi else NULL, eta = eta, iter = iter,
       converged = converged, keep = keep, last = last)
}

# The columns that LINPACK's limited pivoting keeps, with glm.fit()'s tolerance.
brAliased <- function(x, sw, tol, singular.ok) {
  q <- qr(sw * x, tol = tol)
  if (q$rank < ncol(x) && !singular.ok)
    stop("singular fit encountered", call. = FALSE)
  sort(q$pivot[seq_len(q$rank)])
}

# One step from the maximum-likelihood fit: minus its first-order bias, for
# the coefficients and the dispersion.
brCorrect <- function(ml, xk, y, weights, offset, family, fam, tol) {
  p <- ncol(xk)
  eta <- ml$eta
  good <- weights > 0
  wk <- brWorking(family, fam, eta, y, weights)
  lev <- wk$lev
  sw <- wk$sw
  phi <- if (fam$disp) ml$phi else 1
  ah <- numeric(length(eta))
  if (p > 0) {
    ah[lev] <- phi * muSecond(family, eta[lev], wk$mu1[lev]) / (2 * wk$mu1[lev] * sw[lev])
    # minus the bias: the coefficients of the mean adjustment alone
    ml$beta <- ml$beta + .Call(.native$brStep, xk, sw, numeric(length(eta)), ah, NULL, tol)$coefficients
    ml$last <- NULL
    ml$eta <- offset + drop(xk %*% ml$beta)
  }
  if (fam$disp) {
    pc <- brPhiPieces(fam, wk$q, weights[good], phi, p, "mean", 0)
    ml$phi <- phi + pc$adj / pc$info
  }
  ml
}

# What glm.fit() returns, at the final estimate.
brGlmObject <- function(x, keep, coef, fit, y, weights, offset, n, family, fam, control,
                        intercept, tol, xnames, ynames, pat) {
  nobs <- NROW(y)
  nvars <- ncol(x)
  rank <- length(keep)
  good <- weights > 0
  allGood <- all(good)
  eta <- fit$eta
  if (!is.null(pat) && !pat$logLink) {
    # the linear predictor is the pattern's on each of its rows
    etag <- eta[pat$first]
    mu <- family$linkinv(etag)[pat$g]
    mu1 <- family$mu.eta(etag)[pat$g]
  } else {
    mu <- family$linkinv(eta)
    mu1 <- family$mu.eta(eta)
  }
  residuals <- (y - mu) / mu1
  dev <- sum(family$dev.resids(y, mu, weights))
  wtdmu <- if (intercept) sum(weights * y) / sum(weights) else family$linkinv(offset)
  nulldev <- sum(family$dev.resids(y, wtdmu, weights))
  n.ok <- nobs - sum(!good)
  aic <- family$aic(y, n, mu, weights, dev) + 2 * rank

  # The QR that summary() and predict() read. As glm.fit(), that of the last
  # iteration, with its weights, when it covers every column and every row;
  # otherwise one at the estimate, with the kept columns first, in order.
  # A fit on the patterns gets the QR of all the rows from the patterns.
  last <- fit$last
  useLast <- !is.null(last$qr) && rank == nvars && all(last$ok) && allGood
  w <- if (!useLast) weights * mu1^2 / family$variance(mu)
       else if (is.null(pat)) last$w
       else if (pat$logLink) weights * exp(offset - pat$offset[pat$g]) * (last$w / pat$weights)[pat$g]
       else weights * (last$w / pat$weights)[pat$g]
  ord <- c(keep, setdiff(seq_len(nvars), keep))
  sw <- sqrt(if (allGood) w else w[good])
  zw <- eta - offset + residuals
  zw <- sw * if (allGood) zw else zw[good]
  gq <- if (!is.null(pat) && length(sw) >= nvars)
    .Call(.native$groupedQR, pat$x[, ord, drop = FALSE], if (allGood) pat$g else pat$g[good],
          sw, zw)
  if (!is.null(gq)) {
    qrx <- structure(list(qr = gq$qr, rank = rank, qraux = gq$qraux, pivot = ord, tol = tol),
                     class = "qr")
    effects <- gq$effects
  } else {
    qrx <- if (useLast && is.null(pat))
      structure(list(qr = last$qr$qr, rank = rank, qraux = last$qr$qraux,
                     pivot = seq_len(nvars), tol = tol), class = "qr")
    else {
      q <- qr(sw * x[good, ord, drop = FALSE], tol = tol)
      q$pivot <- ord[q$pivot]
      q$tol <- tol
      q
    }
    effects <- qr.qty(qrx, zw)
  }
  nR <- min(nvars, nrow(qrx$qr))
  Rmat <- qrx$qr[seq_len(nR), seq_len(nvars), drop = FALSE]
  Rmat[row(Rmat) > col(Rmat)] <- 0
  dimnames(Rmat) <- list(xnames[qrx$pivot][seq_len(nR)], xnames[qrx$pivot])
  # glm.fit()'s names, without its rep.int(""): 10 times faster for many rows
  en <- character(length(effects))
  if (!is.null(xnames))
    en[seq_len(rank)] <- xnames[qrx$pivot][seq_len(rank)]
  names(effects) <- en

  names(residuals) <- names(mu) <- names(eta) <- names(w) <- names(weights) <- names(y) <- ynames
  wt <- w
  if (!allGood)
    wt[!good] <- 0
  names(wt) <- ynames
  out <- list(coefficients = coef, residuals = residuals, fitted.values = mu,
              effects = effects, R = Rmat, rank = rank, qr = qrx,
              family = family, linear.predictors = eta, deviance = dev, aic = aic,
              null.deviance = nulldev, iter = fit$iter, weights = wt, prior.weights = weights,
              df.residual = n.ok - rank, df.null = n.ok - as.integer(intercept),
              y = y, converged = fit$converged, boundary = FALSE,
              type = control$type, control = control, class = "biasReducedFit")
  if (fam$disp)
    out$dispersion <- fit$phi
  if (!is.null(pat))
    out$patterns <- pat$n
  out
}

#' @export
print.biasReducedFit <- function(x, ...) {
  NextMethod()
  cat("Type of estimator:", x$type, "\n")
  if (!is.null(x$patterns))
    cat("Fitted on the", x$patterns, "distinct covariate patterns of the", length(x$y), "rows\n")
  invisible(x)
}

#' @export
summary.biasReducedFit <- function(object, dispersion = NULL, ...) {
  if (is.null(dispersion))
    dispersion <- object$dispersion
  s <- stats::summary.glm(object, dispersion = dispersion, ...)
  s$type <- object$type
  class(s) <- c("summary.biasReducedFit", class(s))
  s
}

#' @export
print.summary.biasReducedFit <- function(x, ...) {
  NextMethod()
  cat("Type of estimator:", x$type, "\n")
  invisible(x)
}

#' @importFrom stats vcov
#' @export
vcov.biasReducedFit <- function(object, complete = TRUE, ...) {
  stats::vcov(summary.biasReducedFit(object, ...), complete = complete)
}

# stats' drop1() and add1() for a glm refit each candidate model with
# glm.fit() and the fit's control, which glm.control() refuses for these
# settings. Their own code runs here with glm.fit() bound to this method and
# the fit's settings, so that the candidates are fitted as the model was;
# the score test's least squares (no family given) stays glm.fit()'s.
brCandidates <- function(name, object) {
  fun <- get(name, envir = asNamespace("stats"))
  settings <- object$control
  env <- new.env(parent = environment(fun))
  env$glm.fit <- function(x, y, weights = NULL, ..., family, control) {
    if (missing(family))
      return(stats::glm.fit(x, y, weights, ...))
    biasReducedFit(x, y, weights, ..., family = family, control = settings)
  }
  environment(fun) <- env
  fun
}

#' Term deletions, additions and confidence intervals of bias-reduced fits
#'
#' `drop1()` and `add1()` work as for any [glm()] fit, with each candidate
#' model fitted by the same method and settings as `object` (type, and the
#' rest). `confint()` gives Wald intervals from [vcov()], with the estimated
#' dispersion: the likelihood profile that [confint()] traces for a
#' maximum-likelihood fit has its peak elsewhere than a bias-reduced
#' estimate.
#'
#' @param object A fit of `glm(..., method = "biasReducedFit")`.
#' @param scope,scale,test,k,x,parm,level,... As for [drop1()], [add1()] and
#'   [confint()].
#' @return As [drop1()], [add1()] and [confint.default()] give them.
#' @name biasReducedFit-methods
#' @examples
#' set.seed(3)
#' d <- data.frame(a = factor(sample(3, 200, TRUE)), b = rnorm(200))
#' d$y <- rbinom(200, 1, plogis(-0.5 + d$b))
#' fit <- glm(y ~ a + b, family = binomial, data = d, method = "biasReducedFit")
#' drop1(fit, test = "LRT")
#' add1(update(fit, . ~ b), ~ . + a)
#' confint(fit)
NULL

#' @rdname biasReducedFit-methods
#' @importFrom stats drop1
#' @export
drop1.biasReducedFit <- function(object, scope, scale = 0,
                                 test = c("none", "Rao", "LRT", "Chisq", "F"), k = 2, ...) {
  cl <- match.call()
  cl[[1L]] <- brCandidates("drop1.glm", object)
  eval(cl, parent.frame())
}

#' @rdname biasReducedFit-methods
#' @importFrom stats add1
#' @export
add1.biasReducedFit <- function(object, scope, scale = 0,
                                test = c("none", "Rao", "LRT", "Chisq", "F"), x = NULL, k = 2,
                                ...) {
  cl <- match.call()
  cl[[1L]] <- brCandidates("add1.glm", object)
  eval(cl, parent.frame())
}

#' @rdname biasReducedFit-methods
#' @importFrom stats confint
#' @export
confint.biasReducedFit <- function(object, parm, level = 0.95, ...) {
  stats::confint.default(object, parm, level, ...)
}
