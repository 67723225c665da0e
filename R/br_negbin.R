# Negative binomial regression, Var(y) = mu + phi mu^2 with phi = 1 / theta,
# by mean or median bias reduction or maximum likelihood of (beta, phi).
#
# beta and phi are orthogonal: the information is block diagonal, and the
# adjustment of beta (A_t = tr{F^-1 (P_t + Q_t)} / 2, and the median's
# correction of it) has no part from the phi block, since E[(s_phi^2 +
# l_phiphi) (y - mu)] = 0 at fixed mu. So at fixed phi the coefficients
# solve the adjusted score of the GLM with V(mu) = mu + phi mu^2, which
# brIterate() solves; phi solves its own adjusted score with beta profiled
# out. Writing s for the score of phi, l2 for its second derivative and
# h_i for the leverages:
#   mean:   A_phi = sum h_i mu_i^2 / V_i / 2 + (P + Q) / (2 F_phiphi)
#   median: A_phi = sum h_i mu_i^2 / V_i / 2 + P / (6 F_phiphi)
# with P = sum m_i E[s_i^3], Q = sum m_i E[l2_i s_i], and the first term
# tr{F_bb^-1 E[U_b U_b' s]} / 2 from E[(y - mu)^2 s] = dV / dphi = mu^2.

# The family at phi (theta = 1 / phi; phi = 0 is the Poisson limit), with
# its deviance and AIC written in phi so that they stay exact as phi -> 0.
brNegbinFamily <- function(phi, link) {
  lk <- stats::make.link(link)
  theta <- 1 / phi
  variance <- function(mu) mu + phi * mu^2
  validmu <- function(mu) all(is.finite(mu)) && all(mu > 0)
  dev.resids <- function(y, mu, wt) {
    ylog <- ifelse(y > 0, y * log(y / mu), 0)
    rest <- if (phi == 0) y - mu else (y + theta) * (log1p(y * phi) - log1p(mu * phi))
    2 * wt * (ylog - rest)
  }
  aic <- function(y, n, mu, wt, dev) -2 * sum(wt * brNegbinLogDensity(y, mu, phi))
  initialize <- expression({
    if (any(y < 0))
      stop("negative values not allowed for the negative binomial family")
    n <- rep(1, nobs)
    mustart <- y + (y == 0) / 6
  })
  structure(list(family = sprintf("Negative Binomial(%s)", format(round(theta, 4))),
                 link = link, linkfun = lk$linkfun, linkinv = lk$linkinv, variance = variance,
                 dev.resids = dev.resids, aic = aic, mu.eta = lk$mu.eta,
                 initialize = initialize, validmu = validmu, valideta = lk$valideta,
                 theta = theta),
            class = "family")
}

# What brIterate() needs of the family beyond the family object: V'(mu),
# no dispersion (phi is fixed within it), and no native codes.
brNegbinFam <- function(phi) {
  list(dV = function(mu) 1 + 2 * phi * mu, disp = FALSE, codes = NULL)
}

brNegbinLogDensity <- function(y, mu, phi) {
  if (phi == 0) stats::dpois(y, mu, log = TRUE)
  else stats::dnbinom(y, size = 1 / phi, mu = mu, log = TRUE)
}

# G(x) = (x - log1p(x)) / x^2 and its derivative, by their series (Horner)
# where the closed forms cancel
brNegbinSeries <- function(x, coef) {
  out <- numeric(length(x))
  for (ck in rev(coef)) out <- out * x + ck
  out
}

brNegbinG <- function(x) {
  small <- x < 0.1
  out <- (x - log1p(x)) / x^2
  k <- 0:20
  out[small] <- brNegbinSeries(x[small], (-1)^k / (k + 2))
  out
}

brNegbinG1 <- function(x) {
  small <- x < 0.1
  out <- (x^2 / (1 + x) - 2 * x + 2 * log1p(x)) / x^3
  k <- 1:21
  out[small] <- brNegbinSeries(x[small], (-1)^k * k / (k + 2))
  out
}

# The score of phi and its second derivative at a count y of mean mu, in a
# form exact at phi = 0: with T1(y) = sum_{j<y} j / (1 + j phi), T2(y) =
# sum_{j<y} j^2 / (1 + j phi)^2 and x = mu phi,
#   s  =  T1(y) + mu (mu - y) / (1 + x) - mu^2 G(x)        =  T1(y) - a y + b
#   l2 = -T2(y) - mu^2 (mu - y) / (1 + x)^2 - mu^3 G'(x)   = -T2(y) + c y + e
# and the log-probability, with T0(y) = sum_{j<y} log1p(j phi),
#   log p = T0(y) - log y! + y (log mu - log1p(x)) - mu log1p(x) / x.
# The T are tables up to the largest count; a, b, c, e are per mean.
brNegbinTables <- function(phi, top) {
  j <- seq_len(top) - 1
  r <- j / (1 + j * phi)
  list(T0 = c(0, cumsum(log1p(j * phi))), T1 = c(0, cumsum(r)), T2 = c(0, cumsum(r^2)),
       LF = lgamma(seq_len(top + 1)))
}

brNegbinTerms <- function(mu, phi) {
  x <- mu * phi
  d <- 1 + x
  mu2 <- mu^2
  list(a = mu / d, b = mu2 / d - mu2 * brNegbinG(x), c = mu2 / d^2,
       e = -mu * mu2 * (1 / d^2 + brNegbinG1(x)),
       ly = log(mu) - log1p(x), l0 = mu * ifelse(x == 0, 1, log1p(x) / x))
}

# Bounds on the counts that hold all but 1e-15 of each tail's mass (at large
# means the third moments need more than 1e-12 of it), for every mean: the
# quantiles at knots spaced evenly in log mu, each mean taking the lower
# quantile of the knot below it and the upper one of the knot above (the
# quantiles rise with mu at fixed theta).
brNegbinRange <- function(mu, phi, tailMass = 1e-15) {
  r <- range(mu)
  knots <- if (r[1L] == r[2L]) r[1L]
           else unique(c(r[1L], exp(seq(log(r[1L]), log(r[2L]), length.out = 64L))[-c(1L, 64L)],
                         r[2L]))
  q <- function(p, lower)
    if (phi == 0) stats::qpois(p, knots, lower.tail = lower)
    else stats::qnbinom(p, size = 1 / phi, mu = knots, lower.tail = lower)
  at <- pmax(findInterval(mu, knots, rightmost.closed = TRUE), 1L)
  list(lo = q(tailMass, TRUE)[at], hi = q(tailMass, FALSE)[pmin(at + 1L, length(knots))])
}

# The sums over the means mu (with weights m) of E[s^2] (the
# information), E[s^3] and E[l2 s] over the negative binomial
# distribution, summed natively over its counts within brNegbinRange()
# (only the information for maximum likelihood).
brNegbinMoments <- function(mu, m, phi, third = TRUE) {
  b <- brNegbinRange(mu, phi)
  if (max(b$hi) > 1e8)
    stop(sprintf(paste("the fitted distributions reach counts of %.3g: theta (%.3g) is too small",
                       "for the expectations over the counts to be summed"), max(b$hi), 1 / phi),
         call. = FALSE)
  tb <- brNegbinTables(phi, max(b$hi))
  tm <- brNegbinTerms(mu, phi)
  rows <- cbind(m, b$lo, b$hi, tm$a, tm$b, tm$c, tm$e, tm$ly, tm$l0, mu / (1 + mu * phi))
  storage.mode(rows) <- "double"
  tab <- cbind(tb$T0 - tb$LF, tb$T1, tb$T2)
  tot <- .Call(.native$negbinMoments, rows, tab, as.double(phi), third)
  list(info = tot[1L], P = tot[2L], Q = tot[3L])
}

# The adjusted score of phi, s + A, its information and the pieces, at the
# fit of beta at phi. Rows with weight 0 are left out; rows of equal means
# are summed once.
brNegbinPhiPieces <- function(fit, x, y, m, phi, link, type, expected = TRUE) {
  good <- m > 0
  eta <- fit$eta[good]
  yg <- y[good]
  mg <- m[good]
  mu <- stats::make.link(link)$linkinv(eta)
  tb <- brNegbinTables(phi, max(yg, 0))
  tm <- brNegbinTerms(mu, phi)
  i1 <- yg + 1
  score <- sum(mg * (tb$T1[i1] - yg * tm$a + tm$b))
  # the Poisson model's information is sum m mu^2 / 2; elsewhere maximum
  # likelihood steps on the observed information where it is positive,
  # which needs no sums over the counts
  if (phi == 0 && type == "ML")
    return(list(score = score, info = sum(mg * mu^2) / 2, adj = 0, g = score, observed = FALSE))
  info <- if (!expected) -sum(mg * (yg * tm$c - tb$T2[i1] + tm$e))
  if (!is.null(info) && info > 0)
    return(list(score = score, info = info, adj = 0, g = score, observed = TRUE))
  um <- unique(mu)
  mom <- brNegbinMoments(um, if (length(um) == length(mu)) mg else rowsum(mg, match(mu, um),
                                                                         reorder = FALSE)[, 1L],
                         phi, type != "ML")
  info <- mom$info
  adj <- 0
  if (type != "ML") {
    V <- mu + phi * mu^2
    h <- brNegbinLeverages(fit, x[good, , drop = FALSE], mg, mu, V, link, eta)
    trace <- sum(h * mu^2 / V) / 2
    adj <- if (type == "mean") trace + (mom$P + mom$Q) / (2 * info)
           else trace + mom$P / (6 * info)
  }
  list(score = score, info = info, adj = adj, g = score + adj, observed = FALSE)
}

brNegbinLeverages <- function(fit, x, m, mu, V, link, eta) {
  if (!length(fit$keep))
    return(numeric(length(mu)))
  sw <- sqrt(m * stats::make.link(link)$mu.eta(eta)^2 / V)
  q <- qr(sw * x[, fit$keep, drop = FALSE])
  rowSums(qr.Q(q)[, seq_len(q$rank), drop = FALSE]^2)
}

# Solves the joint adjusted score: for each phi tried, the coefficients by
# brIterate() (warm-started from the last phi's), then phi by safeguarded
# secant steps on its profiled adjusted score g(phi), kept within the
# bracket of the values tried. With g(0) <= 0 (no overdispersion that the
# adjusted score sees) the estimate is phi = 0, the Poisson model.
brNegbinSolve <- function(x, y, m, offset, eta0, link, control, tol, type, phi0) {
  inner <- control
  inner$trace <- FALSE
  eps <- control$epsilon
  fitAt <- function(phi, eta, beta, expected = type != "ML") {
    # which theta a failure happened at says more than the failure alone
    fail <- function(e)
      stop(sprintf("biasReducedNegbin: at theta = %.4g, %s", 1 / phi, conditionMessage(e)),
           call. = FALSE)
    fit <- tryCatch(brIterate(x, y, m, offset, eta, beta, brNegbinFamily(phi, link),
                              brNegbinFam(phi), inner, tol, type, TRUE), error = fail)
    pc <- tryCatch(brNegbinPhiPieces(fit, x, y, m, phi, link, type, expected), error = fail)
    list(fit = fit, phi = phi, g = pc$g, info = pc$info, Q = pc$g^2 / pc$info,
         observed = pc$observed)
  }
  # the expected information at the same point, for the stopping rule and
  # the standard error
  expectedAt <- function(z) {
    if (!z$observed)
      return(z)
    pc <- brNegbinPhiPieces(z$fit, x, y, m, z$phi, link, type)
    z$info <- pc$info
    z$Q <- z$g^2 / pc$info
    z$observed <- FALSE
    z
  }
  say <- function(k, z) if (control$trace)
    cat(sprintf("iteration %d: theta %.6g, adjusted score of 1/theta %.4g (%d iterations of beta)\n",
                k, 1 / z$phi, sqrt(z$Q), z$fit$iter))
  lo <- 0
  zlo <- NULL
  hi <- Inf
  if (is.null(phi0)) {
    # from the Poisson fit of the same type, as glm.nb() starts from the
    # Poisson one; its scoring step is the moments' estimate for ML
    zlo <- fitAt(0, eta0, NULL)
    say(0L, zlo)
    if (zlo$g <= 0)
      return(c(expectedAt(zlo), list(iter = 0L, converged = zlo$fit$converged, boundary = TRUE)))
    phi <- zlo$g / zlo$info
    eta <- zlo$fit$eta
    beta <- zlo$fit$beta
  } else {
    phi <- phi0
    eta <- eta0
    beta <- NULL
  }
  prev <- NULL
  converged <- FALSE
  for (k in seq_len(control$maxit)) {
    z <- fitAt(phi, eta, beta)
    say(k, z)
    eta <- z$fit$eta
    beta <- z$fit$beta
    if (z$fit$converged && z$Q <= eps^2) {
      z <- expectedAt(z)
      if (z$Q <= eps^2) {
        converged <- TRUE
        break
      }
    }
    if (z$g > 0) lo <- phi else hi <- phi
    new <- phi + z$g / z$info
    if (!is.null(prev) && prev$phi != phi) {
      slope <- (z$g - prev$g) / (phi - prev$phi)
      if (is.finite(slope) && slope < 0)
        new <- phi - z$g / slope
    }
    if (!(new > lo && new < hi)) {
      if (lo == 0 && new <= 0 && is.null(zlo)) {
        # started away from 0: whether the root lies at the boundary
        zlo <- fitAt(0, eta, beta)
        if (zlo$g <= 0)
          return(c(expectedAt(zlo), list(iter = k, converged = zlo$fit$converged,
                                         boundary = TRUE)))
      }
      new <- if (is.finite(hi)) (lo + hi) / 2 else 2 * phi
    }
    if (new > 1e10)
      stop("theta tends to 0: the counts are too dispersed for a negative binomial fit",
           call. = FALSE)
    if (abs(new - phi) <= 1e-15 * phi) {
      z <- expectedAt(z)
      converged <- z$fit$converged
      break
    }
    prev <- z
    phi <- new
  }
  c(expectedAt(z), list(iter = k, converged = converged, boundary = FALSE))
}

#' Bias-reduced negative binomial regression
#'
#' Fits the negative binomial regression model, \eqn{g(\mu_i) = x_i^T \beta}{g(mu_i) =
#' x_i' beta} with \eqn{\mathrm{Var}(y_i) = \mu_i + \mu_i^2 / \theta}{Var(y_i) = mu_i +
#' mu_i^2 / theta}, estimating \eqn{\theta} jointly with the coefficients by
#' mean or median bias reduction or by maximum likelihood (which gives the
#' estimates of [MASS::glm.nb()]). The adjusted parameter is \eqn{(\beta,
#' \phi)}{(beta, phi)} with \eqn{\phi = 1/\theta}{phi = 1/theta}, as the
#' dispersion of [biasReducedFit()]'s families: mean bias reduction solves
#' \eqn{U + A = 0}{U + A = 0} with \eqn{A_t = \mathrm{tr}\{F^{-1}(P_t +
#' Q_t)\}/2}{A_t = tr{F^-1 (P_t + Q_t)} / 2} (Kosmidis and Firth, 2009), median
#' bias reduction the adjusted score of Kenne Pagui, Salvan and Sartori
#' (2017).
#'
#' \eqn{\beta}{beta} and \eqn{\phi}{phi} are orthogonal, and the adjustment of
#' \eqn{\beta}{beta} at a given \eqn{\phi}{phi} is that of the generalised
#' linear model with variance \eqn{\mu + \phi\mu^2}{mu + phi mu^2}: for each
#' \eqn{\phi}{phi} tried, the coefficients are fitted by the quasi-Fisher
#' scoring of [biasReducedFit()], and \eqn{\phi}{phi} is found by secant steps
#' (safeguarded by bisection) on its adjusted score with the coefficients so
#' profiled out. The fit stops at the joint root: when the coefficients'
#' iteration has converged and the adjusted score of \eqn{\phi}{phi} in the
#' metric of its inverse information is at most `epsilon` (squared, below
#' `epsilon^2`). The expectations of \eqn{\phi}{phi}'s adjustment and
#' information that have no closed form (of the digamma and trigamma
#' functions of \eqn{y + \theta}{y + theta}) are sums of the probability mass
#' over the counts between the \eqn{10^{-15}}{1e-15} quantiles of each
#' distinct mean, so the cost grows with the spread of the fitted
#' distributions.
#'
#' Where the data show no overdispersion, maximum likelihood sends
#' \eqn{\theta}{theta} to infinity. Here the adjusted score of \eqn{\phi}{phi}
#' is evaluated at \eqn{\phi = 0}{phi = 0} (the Poisson model, with its
#' coefficients fitted by the same type): when it is not positive, the
#' estimate is \eqn{\phi = 0}{phi = 0}, `theta` is `Inf` (with `SE.theta`
#' `NA`) and the fit is the Poisson fit of [biasReducedFit()] of the same
#' type, with a warning.
#'
#' Aliased columns come back as `NA`, as in [glm()]. Weights count
#' observations: a row of weight `k` is `k` rows.
#'
#' @param formula A formula, as for [glm()]; the response holds counts.
#' @param data,weights,subset,na.action,offset As for [glm()].
#' @param ... Not used; an error if given.
#' @param link The link: `"log"` (the default), `"sqrt"` or `"identity"`,
#'   quoted or not.
#' @param type `"mean"` (the default), `"median"` or `"ML"`.
#' @param epsilon,maxit,trace The tolerance on the adjusted score (default
#'   1e-8), the largest number of iterations (default 100) and whether to
#'   report each value of `theta` tried, as for [biasReducedFit()].
#' @param start Starting values of the coefficients.
#' @param init.theta A starting value of `theta`; by default the fit starts
#'   from the Poisson fit of the same type.
#' @param contrasts As for [glm()].
#' @return An object of class `c("biasReducedNegbin", "glm", "lm")`: a
#'   [glm()] fit at the estimated `theta`, whose family is the negative
#'   binomial with that `theta`, with also `theta`, its standard error
#'   `SE.theta` (from the expected information of \eqn{\phi}{phi}, by the
#'   delta method, as the coefficients' standard errors come from theirs;
#'   [MASS::glm.nb()] uses the observed information of \eqn{\theta}{theta},
#'   so at maximum likelihood the two differ a little), `twologlik`, `type` and `boundary` (whether
#'   \eqn{\phi = 0}{phi = 0}). `summary()`, `vcov()`, `predict()`,
#'   `residuals()` and `fitted()` work as for a [glm()] with dispersion 1;
#'   `logLik()` counts `theta` among the parameters, and `aic` is \eqn{-2
#'   l + 2(p + 1)}{-2 l + 2 (p + 1)}. `iter` counts the values of `theta`
#'   tried.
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
#' @seealso [biasReducedFit()].
#' @export
#' @examples
#' set.seed(2)
#' d <- data.frame(x = rnorm(40), f = gl(2, 20))
#' d$y <- rnbinom(40, size = 2, mu = exp(1 + 0.5 * d$x - 0.3 * (d$f == "2")))
#' fit <- biasReducedNegbin(y ~ x + f, data = d)
#' fit$theta
#' fit$SE.theta
#' summary(fit)
#' ml <- update(fit, type = "ML")
#' c(ML = ml$theta, mean = fit$theta, median = update(fit, type = "median")$theta)
#' predict(fit, data.frame(x = 0, f = "1"), type = "response")
biasReducedNegbin <- function(formula, data, weights, subset, na.action, offset, ...,
                              link = "log", type = c("mean", "median", "ML"), epsilon = 1e-8,
                              maxit = 100, trace = FALSE, start = NULL, init.theta = NULL,
                              contrasts = NULL) {
  dots <- list(...)
  if (length(dots))
    stop(sprintf("unknown argument%s of biasReducedNegbin: %s", if (length(dots) > 1L) "s" else "",
                 paste(sQuote(if (is.null(names(dots))) rep("", length(dots)) else names(dots),
                              FALSE), collapse = ", ")), call. = FALSE)
  if (missing(formula) || !inherits(formula, "formula"))
    stop("'formula' must be a formula, as for glm()", call. = FALSE)
  lk <- substitute(link)
  badLink <- function(e) stop("'link' must be \"log\", \"sqrt\" or \"identity\"", call. = FALSE)
  link <- if (is.name(lk) && as.character(lk) %in% c("log", "sqrt", "identity"))
    as.character(lk) else tryCatch(link, error = badLink)
  if (!is.character(link) || length(link) != 1L || !link %in% c("log", "sqrt", "identity"))
    badLink()
  if (is.character(type) && length(type) == 1L && type %in% names(brTypeAliases))
    type <- unname(brTypeAliases[type])
  if (!is.character(type) || !length(type) || !type[1L] %in% c("mean", "median", "ML"))
    stop("'type' must be \"mean\", \"median\" or \"ML\"", call. = FALSE)
  control <- brControl(list(type = type[1L], epsilon = epsilon, maxit = maxit, trace = trace))
  if (!is.null(init.theta) && (!is.numeric(init.theta) || length(init.theta) != 1L ||
                               !is.finite(init.theta) || init.theta <= 0))
    stop("'init.theta' must be one positive number", call. = FALSE)
  if (!is.null(start) && (!is.numeric(start) || !all(is.finite(start))))
    stop("'start' must be a vector of finite numbers", call. = FALSE)

  call <- match.call()
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "weights", "na.action", "offset"),
                       names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  mt <- attr(mf, "terms")
  y <- stats::model.response(mf, "any")
  if (is.null(y) || is.matrix(y) || !is.numeric(y))
    stop("the response of 'formula' must be a vector of counts", call. = FALSE)
  if (any(!is.finite(y)) || any(y < 0) || any(y != round(y)))
    stop("the response of 'formula' must hold non-negative whole counts", call. = FALSE)
  ynames <- names(y)
  y <- as.double(y)
  x <- stats::model.matrix(mt, mf, contrasts)
  storage.mode(x) <- "double"
  xnames <- colnames(x)
  n <- length(y)
  w <- brFrameWeights(mf, n)
  if (!any(w > 0))
    stop("'weights' must leave some rows with positive weight", call. = FALSE)
  if (all(y[w > 0] == 0))
    stop("the response of 'formula' is 0 in every row: no dispersion can be estimated",
         call. = FALSE)
  off <- stats::model.offset(mf)
  if (is.null(off))
    off <- rep(0, n)
  if (length(off) != n || any(!is.finite(off)))
    stop("'offset' must be finite, one value a row", call. = FALSE)
  off <- as.double(off)
  if (!is.null(start) && length(start) != ncol(x))
    stop(gettextf("'start' must have length %d, one value for each of %s", ncol(x),
                  paste(xnames, collapse = ", ")), call. = FALSE)
  tol <- fitTolerance(control)

  phi0 <- if (!is.null(init.theta)) 1 / init.theta
  famStart <- brNegbinFamily(if (is.null(phi0)) 0 else phi0, link)
  # without coefficients the linear predictor is the offset
  eta0 <- if (ncol(x)) brStartEta(x, off, famStart, start, NULL, y + (y == 0) / 6, xnames) else off
  z <- brNegbinSolve(x, y, w, off, eta0, link, control, tol, control$type, phi0)
  phi <- z$phi
  fit <- z$fit
  if (z$boundary)
    warning(sprintf(paste("biasReducedNegbin: the %s adjusted score of 1/theta is not positive",
                          "at 1/theta = 0: theta is infinite, and the fit is the Poisson one"),
                    control$type), call. = FALSE)
  else if (!z$converged)
    warning("biasReducedNegbin: algorithm did not converge", call. = FALSE)
  family <- brNegbinFamily(phi, link)
  fam <- brNegbinFam(phi)
  keep <- fit$keep
  coef <- stats::setNames(rep(NA_real_, ncol(x)), xnames)
  coef[keep] <- fit$beta
  intercept <- attr(mt, "intercept") > 0L
  nullFit <- brNullFit(x, list(x = x, y = y, weights = w, offset = off), eta0, intercept, family,
                       fam, control, tol)
  out <- brGlmObject(x, keep, coef, fit, y, w, off, rep(1, n), family, fam, control, intercept,
                     tol, xnames, ynames, NULL, nullFit)
  out$class <- NULL
  twologlik <- 2 * sum(w * brNegbinLogDensity(y, out$fitted.values, phi))
  out$aic <- -twologlik + 2 * (out$rank + 1)
  out$iter <- z$iter
  out$converged <- z$converged
  out$boundary <- z$boundary
  out$theta <- 1 / phi
  out$SE.theta <- if (phi > 0) 1 / (phi^2 * sqrt(z$info)) else NA_real_
  out$twologlik <- twologlik
  out$call <- call
  out$formula <- formula
  out$terms <- mt
  out$model <- mf
  out$data <- if (missing(data)) environment(formula) else data
  out$offset <- if (any(off != 0)) off
  out$method <- "biasReducedNegbin"
  out$contrasts <- attr(x, "contrasts")
  out$xlevels <- stats::.getXlevels(mt, mf)
  out$na.action <- attr(mf, "na.action")
  class(out) <- c("biasReducedNegbin", "glm", "lm")
  out
}

#' @export
print.biasReducedNegbin <- function(x, ...) {
  NextMethod()
  cat("Theta:", format(x$theta, digits = max(5L, getOption("digits") - 2L)),
      "(std. error", paste0(format(x$SE.theta, digits = 4L), ")"), "\n")
  cat("Type of estimator:", x$type, "\n")
  invisible(x)
}

#' @export
summary.biasReducedNegbin <- function(object, dispersion = 1, ...) {
  if (is.null(dispersion))
    dispersion <- 1
  s <- stats::summary.glm(object, dispersion = dispersion, ...)
  s$theta <- object$theta
  s$SE.theta <- object$SE.theta
  s$twologlik <- object$twologlik
  s$type <- object$type
  class(s) <- c("summary.biasReducedNegbin", class(s))
  s
}

#' @export
print.summary.biasReducedNegbin <- function(x, ...) {
  NextMethod()
  cat("              Theta: ", format(x$theta, digits = 5L),
      "\n          Std. Err.: ", format(x$SE.theta, digits = 4L),
      "\n 2 x log-likelihood: ", format(x$twologlik, nsmall = 3L), "\n", sep = "")
  cat("Type of estimator:", x$type, "\n")
  invisible(x)
}

#' @export
vcov.biasReducedNegbin <- function(object, complete = TRUE, ...) {
  stats::vcov(summary.biasReducedNegbin(object), complete = complete)
}

#' @export
logLik.biasReducedNegbin <- function(object, ...) {
  structure(object$twologlik / 2, df = object$rank + 1L, nobs = stats::nobs(object),
            class = "logLik")
}
