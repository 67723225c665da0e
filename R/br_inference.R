# Inference from the adjusted score and the penalised likelihood: the
# constrained fits behind profile() and confint(), and their statistics.

# The power of the Jeffreys penalty whose penalised likelihood the type
# maximises, or NULL where it maximises none: ML maximises the likelihood
# (power 0), "jeffreys" the penalty of power a (with the dispersion's
# information in it where the family has one), and mean bias reduction
# with the canonical link of the binomial or Poisson family is the penalty
# with power 1/2.
brPenaltyPower <- function(fam, control) {
  if (is.null(fam$codes))
    return(NULL)
  switch(control$type, ML = 0, jeffreys = control$a,
         mean = if (fam$codes[1L] <= 2L && brCanonical(fam$codes)) 1 / 2)
}

# l + a log|F| at the means mu (and, with a dispersion, at phi), from
# logdet = log|X'WX|: the binomial and Poisson likelihood up to a constant
# of the data (-deviance / 2), the others' in full, with the information
# of the dispersion, F_phi = s2 / (2 phi^4), and F_beta = X'WX / phi.
brPenalised <- function(family, fam, y, mu, weights, phi, p, logdet, a) {
  if (!fam$disp)
    return(-sum(family$dev.resids(y, mu, weights)) / 2 + a * logdet)
  k <- weights > 0
  y <- y[k]
  mu <- mu[k]
  w <- weights[k]
  l <- switch(family$family,
    gaussian = sum(stats::dnorm(y, mu, sqrt(phi / w), log = TRUE)),
    Gamma = sum(stats::dgamma(y, shape = w / phi, scale = mu * phi / w, log = TRUE)),
    inverse.gaussian = -sum(log(2 * pi * phi * y^3 / w) + w * (y - mu)^2 / (phi * y * mu^2)) / 2)
  if (a == 0)
    return(l)
  mt <- brWeightTable(w)
  s2 <- sum(mt$k * mt$m^2 * fam$a2(-mt$m / phi))
  l + a * (logdet - p * log(phi) + log(s2 / (2 * phi^4)))
}

# What refits of a fit need: its kept columns (on the covariate patterns
# where the fit collapses them), its settings with a tighter epsilon (the
# statistics are differences of near-equal numbers), its estimate, and the
# penalty's power. x: the fit's model matrix, where the caller has it.
brRefitData <- function(object, x = brModelMatrix(object)) {
  # ($ on the classed fit looks for a method each time)
  o <- unclass(object)
  if (identical(o$type, "correction"))
    stop("a \"correction\" fit is an explicit estimator, with Wald intervals and tests only",
         call. = FALSE)
  control <- o$control
  control$epsilon <- min(control$epsilon, 1e-10)
  control$trace <- FALSE
  family <- o$family
  # (coef() of a glm, without its dispatch)
  beta <- o$coefficients
  keep <- which(!is.na(beta))
  if (length(keep) < ncol(x))
    x <- x[, keep, drop = FALSE]
  if (!is.double(x))
    storage.mode(x) <- "double"
  y <- o$y
  weights <- o$prior.weights
  offset <- if (is.null(o$offset)) numeric(length(y)) else o$offset
  pat <- brPatterns(x, y, weights, offset, family, control$collapse, quiet = TRUE)
  d <- if (is.null(pat)) list(x = x, y = y, weights = weights, offset = offset)
       else list(x = pat$x, y = pat$y, weights = pat$weights, offset = pat$offset)
  fam <- brFamily(family)
  # one scratch for the native steps of all the refits
  scratch <- if (!is.null(fam$codes))
    list(n = nrow(d$x), ptr = .Call(.native$brFamilyScratch, nrow(d$x)))
  list(d = d, family = family, fam = fam, control = control, scratch = scratch,
       tol = fitTolerance(control), beta = beta[keep], a = brPenaltyPower(fam, control))
}

# model.matrix() of a glm, from the model frame the fit keeps without
# model.frame()'s and NextMethod()'s round trip where it keeps one (and no x)
brModelMatrix <- function(object) {
  mf <- .subset2(object, "model")
  if (is.null(mf) || !is.null(.subset2(object, "x")))
    return(stats::model.matrix(object))
  x <- brPlainMatrix(.subset2(object, "terms"), mf, names(.subset2(object, "coefficients")))
  if (!is.null(x))
    return(x)
  stats::model.matrix.default(object$terms, object$model, contrasts.arg = object$contrasts)
}

# The model matrix of main effects of plain numeric variables (and an
# intercept), bound from the model frame's columns as model.matrix() binds
# them, without its pass over the terms (and without row names, which the
# refits do not read); NULL for any other model, or where its columns would
# not be named as the coefficients `coefs` are.
brPlainMatrix <- function(tt, mf, coefs) {
  labs <- attr(tt, "term.labels")
  int <- attr(tt, "intercept") == 1L
  if (length(coefs) != length(labs) + int || !all(attr(tt, "order") == 1L) ||
      !identical(coefs, c(if (int) "(Intercept)", labs)))
    return(NULL)
  cols <- .subset(mf, labs)
  for (v in cols)
    if (!(is.double(v) || is.integer(v)) || is.object(v) || !is.null(dim(v)))
      return(NULL)
  n <- .row_names_info(mf, 2L)
  # one vector, shaped in place (matrix() would copy it)
  x <- unlist(if (int) c(list(rep.int(1, n)), cols) else cols, use.names = FALSE)
  if (!is.double(x))
    x <- as.double(x)
  dim(x) <- c(n, length(coefs))
  dimnames(x) <- list(NULL, coefs)
  x
}

# The fit with the coefficients `fixed` (indices into the kept columns) at
# `values`, from the coefficients `start`; NULL where it cannot be fitted
# (an invalid start, which the iteration refuses, no valid point nearby, or
# no convergence). Its `stat` is the adjusted score statistic of the fixed
# values, and `lstar` the penalised log-likelihood (up to a constant) where
# the type has one.
brConstrainedFit <- function(rd, fixed, values, start) {
  d <- rd$d
  start[fixed] <- values
  eta <- d$offset + drop(d$x %*% start)
  # the penalised likelihood, where there is one, may not fall from step to
  # step: far out the adjusted score has roots that are not its maximum
  fit <- tryCatch(
    suppressWarnings(brIterate(d$x, d$y, d$weights, d$offset, eta, start, rd$family, rd$fam,
                               rd$control, rd$tol, rd$control$type, TRUE, fixed, rd$a,
                               rd$scratch)),
    error = function(e) NULL)
  if (is.null(fit) || !fit$converged)
    return(NULL)
  fit
}

# l + a log|F| (up to a constant of the data) at eta, from the factor R of
# X'WX (R'R = X'WX): for binomial and Poisson -deviance / 2 from one native
# pass, otherwise brPenalised() with the dispersion phi; y and weights
# doubles, p the number of coefficients.
brLstar <- function(family, fam, y, weights, a, p, eta, phi, R) {
  logdet <- 2 * sum(log(abs(R[seq(1L, by = p + 1L, length.out = p)])))
  if (!fam$disp)
    return(-.Call(.native$glmRows, eta, y, weights, weights, fam$codes, FALSE)$deviance / 2 +
             a * logdet)
  brPenalised(family, fam, y, family$linkinv(eta), weights, phi, p, logdet, a)
}

# The signed root of the statistic for coefficient j at b: of the
# penalised likelihood ratio ("profile") or of the adjusted score statistic
# ("score"), with the constrained fit; NULL where that cannot be fitted.
brSignedRoot <- function(rd, j, b, starts, method, lstar0) {
  # the profile is the largest penalised likelihood at b, and the
  # constrained one can have two peaks: each start's, and the higher
  fit <- NULL
  for (st in if (method == "profile") starts else starts[1L]) {
    # a start within a hundredth of a standard error of the first start's
    # estimate would find that estimate again
    if (!is.null(fit) && norm2(drop(fit$last$qr$R %*% (st - fit$beta))) <=
                         0.01 * if (isTRUE(fit$phi > 0)) sqrt(fit$phi) else 1)
      next
    other <- brConstrainedFit(rd, j, b, st)
    if (is.null(fit) || !is.null(other) && other$lstar > fit$lstar)
      fit <- other
  }
  if (is.null(fit))
    return(NULL)
  stat <- if (method == "profile") 2 * (lstar0 - fit$lstar) else fit$stat
  if (!is.finite(stat))
    return(NULL)
  list(z = sign(b - rd$beta[j]) * sqrt(max(stat, 0)), beta = fit$beta)
}

# The penalised log-likelihood at the estimate, on the refits' scale
brLstar0 <- function(rd) {
  fit <- brConstrainedFit(rd, 1L, rd$beta[1L], rd$beta)
  if (is.null(fit))
    stop("the fit could not be reproduced for its profile", call. = FALSE)
  fit$lstar
}

# The points of the profile of coefficient j in direction s (-1 or 1),
# from the last of `pts` (the estimate's alone by default) outwards, until
# |z| passes zmax: steps of `step`, doubled after the first few where the
# profile is flat (after the first four of the profile, `from` of which
# were taken before), at most `maxsteps` of them. `ended` says whether zmax
# was passed.
brWalk <- function(rd, j, s, step, zmax, method, lstar0, maxsteps,
                   pts = list(list(b = rd$beta[j], z = 0, beta = rd$beta)), from = 0L) {
  for (k in seq_len(maxsteps)) {
    prev <- pts[[length(pts)]]
    cur <- brShorter(rd, j, prev, s, step, method, lstar0,
                     if (length(pts) > 1L) pts[[length(pts) - 1L]])
    if (is.null(cur))
      break
    step <- cur$step
    pts[[length(pts) + 1L]] <- cur
    if (abs(cur$z) >= zmax)
      return(list(points = pts, ended = TRUE))
    if (from + k >= 4L)
      step <- 2 * step
  }
  list(points = pts, ended = abs(pts[[length(pts)]]$z) >= zmax)
}

# The signed roots at which profile() places its points on each side: del
# apart (where the profile is quadratic, the walk's steps of del standard
# errors), up to the first beyond zmax; further apart where `maxsteps` of
# them would not pass it.
brTraceTargets <- function(del, zmax, maxsteps) {
  k <- floor(zmax / del) + 1
  if (k > maxsteps) {
    k <- maxsteps
    del <- zmax / (maxsteps - 0.5)
  }
  del * seq_len(k)
}

# The next point of a profile from prev, a step away in direction s, or,
# where that constrained fit fails, nearer: the step halved up to ten
# times. NULL where even the nearest fails; the point carries its b and the
# step taken.
brShorter <- function(rd, j, prev, s, step, method, lstar0, before = NULL) {
  for (k in 0:10) {
    b <- prev$b + s * step
    cur <- brSignedRoot(rd, j, b, brStarts(b, prev, before), method, lstar0)
    if (!is.null(cur)) {
      cur$b <- b
      cur$step <- step
      return(cur)
    }
    step <- step / 2
  }
  NULL
}

# Where the constrained fit at b starts: the nearest point's estimates and,
# with a second point, the line through the two at b, which stays on the
# profile's peak where a jump from the nearest alone may land on another.
brStarts <- function(b, near, second = NULL) {
  if (is.null(second) || second$b == near$b)
    return(list(near$beta))
  list(near$beta, near$beta + (second$beta - near$beta) * (b - near$b) / (second$b - near$b))
}

brMethod <- function(object, rd, method) {
  if (is.null(method))
    return(if (is.null(rd$a)) "score" else "profile")
  method <- match.arg(method, c("profile", "score", "wald"))
  if (method == "profile" && is.null(rd$a))
    stop(sprintf(paste("type \"%s\" with the %s family and the %s link maximises no penalised",
                       "likelihood of its own: use method = \"score\" (or \"wald\")"),
                 object$type, object$family$family, object$family$link), call. = FALSE)
  method
}

# parm (names, or numbers of coef(object) as confint.default() numbers
# them) as indices into the kept coefficients `kept`
brParm <- function(parm, all, kept) {
  if (missing(parm) || is.null(parm))
    return(seq_along(kept))
  nm <- if (is.numeric(parm)) all[parm] else parm
  if (!length(nm) || anyNA(nm) || anyNA(match(nm, all)) || (is.numeric(parm) && any(parm < 1)))
    stop("'parm' must name or number coefficients of the fit", call. = FALSE)
  idx <- match(nm, kept)
  if (anyNA(idx))
    stop(sprintf("'parm' names aliased coefficient%s %s, which %s no interval",
                 if (sum(is.na(idx)) > 1L) "s" else "", paste(sQuote(nm[is.na(idx)], FALSE),
                 collapse = ", "), if (sum(is.na(idx)) > 1L) "have" else "has"), call. = FALSE)
  idx
}

#' Profiles, intervals and tests of bias-reduced fits that hold under separation
#'
#' Wald intervals and tests lean on a quadratic approximation that fails
#' exactly where bias reduction is used: small samples and separated data,
#' where the likelihood is flat on one side of the estimate. These methods
#' invert statistics computed from constrained fits instead: with
#' coefficient \eqn{j} fixed at \eqn{b}, the other coefficients (and the
#' dispersion) solve their own components of the fit's adjusted score
#' equations, starting from the neighbouring point of the profile.
#'
#' * `method = "profile"`: the profile penalised likelihood ratio
#'   \eqn{2 [l^*(\hat\theta) - l^*(\tilde\theta(b))]}{2 [l*(theta_hat) -
#'   l*(theta_tilde(b))]}, with \eqn{l^* = l + a \log|F|}{l* = l + a
#'   log|F|} the penalised log-likelihood that the type maximises (Heinze
#'   and Schemper, 2002): the likelihood for `"ML"`, the Jeffreys penalty of
#'   power `a` for `"jeffreys"` (for the gaussian, Gamma and inverse
#'   Gaussian families \eqn{F} includes the dispersion's information, and
#'   the dispersion is profiled out with the other parameters), and of
#'   power 1/2 for `"mean"` with the logit link of the binomial family or
#'   the log link of the Poisson family. It is the default for these types
#'   and families (with the family's usual links). For logistic
#'   regression these are the intervals of Firth-logistic software, and under
#'   separation they are finite on both sides.
#' * `method = "score"`: the adjusted score statistic \eqn{T(b) =
#'   U^*_j(\tilde\theta)^2 [F(\tilde\theta)^{-1}]_{jj}}{T(b) = U*_j^2
#'   [F^-1]_jj} at the constrained fit, for every type but `"correction"`
#'   and every family; the default where the type maximises no penalised
#'   likelihood (`"median"`, `"mixed"`, and `"mean"` with other links and
#'   families). An end that the
#'   statistic never reaches is `-Inf` or `Inf`, with a message.
#' * `method = "wald"`: estimate plus or minus a normal quantile times the
#'   standard error. A `"correction"` fit, an explicit estimator, has only
#'   these.
#'
#' `confint()` finds each end together with the other coefficients there,
#' by Newton-type steps on the equations that define it (Venzon and
#' Moolgavkar, 1988): the other components of the adjusted score at zero,
#' and the signed root of the statistic at the normal quantile, with the
#' dispersion, where the family has one, solving its own equation at each
#' step's means. The iteration starts on the profile's
#' path from the estimate, to second order, and stops once what is left
#' would move the end by less than 1e-8; each end then costs a few steps of
#' the fitter rather than a series of constrained fits. Where it does not
#' settle on an end beyond the estimate (a statistic that never reaches the
#' quantile, or fits that fail), the end is found by a root search on the signed root of the statistic,
#' to about 1e-10 of it, following the profile continuously from the
#' estimate: each constrained fit starts from the nearest points already
#' fitted, and for the penalised likelihood from two starts (the nearest
#' point, and the line through the last two), keeping the higher, since
#' under separation the constrained penalised likelihood can have two
#' peaks. Those peaks can trade places along the profile, so where an end
#' lies far from the profile's quadratic path from the estimate (more
#' than a tenth of a standard error off it), as in small samples, every
#' end is fitted again from the Wald line, from the estimate and from the
#' other coefficients' ends, and where one of those peaks is higher, the
#' search goes on outwards from it; with `parm`, the ends are found as
#' for all the coefficients.
#' Where constrained fits fail before the statistic reaches the
#' bound, the end is `NA`, with a warning. `profile()` gives the traces that
#' `plot()` draws and `confint()` reads, laid out as the profiles of
#' maximum-likelihood glm fits are. The points of a penalised likelihood's
#' profile, and of the score statistic's for the binomial and Poisson
#' families, are placed by the same iteration at signed roots `del` apart, up to the first beyond the
#' quantile of `alpha` (with points halfway between those that lie far
#' apart where the profile flattens); from the first that does not settle
#' on, and for the score statistic of the other families, by the walk over
#' constrained fits. `confint()` of a profile reads
#' each end off a monotone spline of the coefficient in the signed root.
#'
#' `anova()` of two or more nested bias-reduced fits (of the same type,
#' family and data) tests each model against the next larger one within the
#' larger one: the penalised likelihood ratio \eqn{2 [l^*_1(\hat\theta_1) -
#' l^*_1(\tilde\theta_0)]}{2 [l*_1(theta_hat_1) - l*_1(theta_tilde_0)]},
#' with \eqn{\tilde\theta_0}{theta_tilde_0} maximising the larger model's
#' penalised likelihood with the dropped coefficients at 0, where the type
#' has a penalised likelihood, and otherwise the adjusted score statistic
#' of the same hypothesis; both are referred to the chi-squared
#' distribution on the number of dropped coefficients. `drop1(fit, test =
#' "PLR")` gives the same statistics term by term. The fit's
#' `penalised.loglik` is \eqn{l^*(\hat\theta)}{l*(theta_hat)} (`NULL` where
#' the type has none); [logLik()] and [AIC()] stay those of the likelihood.
#'
#' @param fitted,object A fit of `glm(..., method = "biasReducedFit")`.
#' @param which,parm The coefficients, by name or number (default: all).
#' @param alpha The largest tail probability the profile covers.
#' @param maxsteps,del The most points on each side (besides those placed
#'   halfway), and the spacing of their signed roots: where the profile is
#'   quadratic, steps of `del` standard errors.
#' @param level The confidence level.
#' @param method `"profile"`, `"score"` or `"wald"`; by default the first
#'   that the type has.
#' @param x A profile.
#' @param ... Further fits, for `anova()`; otherwise unused.
#' @param dispersion,test For `anova()` of one fit, as [anova.glm()].
#' @return `profile()`: a list of data frames, one per coefficient, with
#'   the signed root `z` and the matrix of estimates `par.vals` along the
#'   profile, of class `c("profile.biasReducedFit", "profile.glm",
#'   "profile")`. `confint()`: a matrix of the ends. `anova()`: a table of
#'   class `"anova"`.
#' @references
#' Heinze, G. and Schemper, M. (2002). A solution to the problem of
#' separation in logistic regression. *Statistics in Medicine*, 21,
#' 2409--2419.
#'
#' Venzon, D. J. and Moolgavkar, S. H. (1988). A method for computing
#' profile-likelihood-based confidence intervals. *Journal of the Royal
#' Statistical Society, Series C (Applied Statistics)*, 37, 87--94.
#' @name biasReducedFit-inference
#' @examples
#' # complete separation: the Wald interval is symmetric about an estimate
#' # whose penalised likelihood is flat on one side
#' sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5))
#' fit <- glm(y ~ x, family = binomial, data = sep, method = "biasReducedFit")
#' confint(fit)
#' confint(fit, method = "wald")
#' confint(update(fit, type = "median"))
#' pr <- profile(fit)
#' plot(pr)
#' anova(update(fit, . ~ 1), fit)
NULL

#' @rdname biasReducedFit-inference
#' @importFrom stats profile
#' @export
profile.biasReducedFit <- function(fitted, which, alpha = 0.01, maxsteps = 10, del = zmax / 5,
                                   method = NULL, ...) {
  rd <- brRefitData(fitted)
  method <- brMethod(fitted, rd, method)
  if (method == "wald")
    stop("a Wald interval has no profile: use method = \"profile\" or \"score\"", call. = FALSE)
  sm <- summary(fitted)
  se <- sqrt(diag(sm$cov.scaled))
  idx <- brParm(if (missing(which)) NULL else which, names(stats::coef(fitted)), names(rd$beta))
  zmax <- sqrt(stats::qchisq(1 - alpha, 1))
  if (!is.numeric(del) || length(del) != 1L || !(del > 0))
    stop("'del' must be one positive number", call. = FALSE)
  # each point of the profile at its signed root by the joint iteration
  # where it settles, from the first that does not by the walk over
  # constrained fits; the score statistic's in R, whose joint steps take
  # twice as many evaluations a point, all by the walk, whose native
  # constrained fits then cost no more
  jd <- brJointData(rd)
  if (method == "score" && !isTRUE(jd$native))
    jd <- NULL
  e0 <- brJointStart(rd, jd)
  lstar0 <- if (method == "profile") if (!is.null(e0)) e0$lstar else brLstar0(rd)
  targets <- brTraceTargets(del, zmax, maxsteps)
  out <- lapply(idx, function(j) {
    sides <- lapply(c(-1, 1), function(s) {
      pts <- if (!is.null(e0)) brJointTrace(rd, jd, e0, j, s, targets, method, lstar0)
               else list(list(b = rd$beta[j], z = 0, beta = rd$beta))
      n <- length(pts)
      settled <- if (is.null(attr(pts, "settled"))) 0L else attr(pts, "settled")
      # on from the last point, by a step that would raise the root by del
      # as it rose to there
      if (settled < length(targets))
        pts <- brWalk(rd, j, s, if (n > 1L) abs((pts[[n]]$b - pts[[n - 1L]]$b) * del /
                                                (pts[[n]]$z - pts[[n - 1L]]$z))
                                else del * se[j],
                      zmax, method, lstar0, maxsteps - settled, pts, settled)$points
      pts[-1L]
    })
    pts <- c(rev(sides[[1L]]), list(list(b = rd$beta[j], z = 0, beta = rd$beta)), sides[[2L]])
    pv <- do.call(rbind, lapply(pts, `[[`, "beta"))
    colnames(pv) <- names(rd$beta)
    # data.frame(z, par.vals = I(pv)), without its checks
    structure(list(z = vapply(pts, `[[`, 0, "z"), par.vals = I(pv)),
              row.names = c(NA, -length(pts)), class = "data.frame")
  })
  names(out) <- names(rd$beta)[idx]
  attr(out, "original.fit") <- fitted
  attr(out, "summary") <- sm
  attr(out, "method") <- method
  class(out) <- c("profile.biasReducedFit", "profile.glm", "profile")
  out
}

#' @rdname biasReducedFit-inference
#' @method plot profile.biasReducedFit
#' @export
plot.profile.biasReducedFit <- function(x, ...) {
  nm <- names(x)
  cols <- ceiling(sqrt(length(nm)))
  op <- graphics::par(mfrow = c(ceiling(length(nm) / cols), cols))
  on.exit(graphics::par(op))
  for (p in nm) {
    pv <- x[[p]]$par.vals[, p]
    graphics::plot(pv, x[[p]]$z, type = "l", xlab = p, ylab = "signed root", ...)
    graphics::points(pv, x[[p]]$z, pch = 20, cex = 0.6)
    graphics::abline(h = 0, lty = 3)
  }
  invisible(x)
}

#' @rdname biasReducedFit-inference
#' @method confint profile.biasReducedFit
#' @export
confint.profile.biasReducedFit <- function(object, parm, level = 0.95, ...) {
  nm <- names(object)
  idx <- brParm(if (missing(parm)) NULL else parm, nm, nm)
  q <- sqrt(stats::qchisq(level, 1))
  out <- t(vapply(nm[idx], function(p) {
    pv <- object[[p]]$par.vals[, p]
    z <- object[[p]]$z
    ends <- c(NA_real_, NA_real_)
    # b as a smooth function of z, which the points are spaced evenly in:
    # where the profile flattens, z as a function of b bends too sharply
    # between them for a spline
    if (length(unique(pv)) >= 2L) {
      o <- order(pv)
      if (!is.unsorted(z[o], strictly = TRUE)) {
        ends <- stats::spline(z, pv, method = "hyman", xout = c(-q, q))$y
        ends[c(-q, q) < min(z) | c(-q, q) > max(z)] <- NA_real_
      } else {
        # a statistic that rises and falls on the way out (the score's,
        # under separation): each end at its first crossing, from the
        # points that rise monotonely to it
        ends <- vapply(c(-1, 1), function(s) brFirstCrossing(z[o], pv[o], q, s), 0)
      }
    }
    ends
  }, numeric(2)))
  dimnames(out) <- list(nm[idx], brEndNames(level))
  out
}

# The end on side s of a profile's points z (the signed root) at pv, in
# increasing order of pv: the first crossing of s q going out from the
# estimate (z = 0), interpolated over the run of points that rises to it;
# NA where the points do not reach it.
brFirstCrossing <- function(z, pv, q, s) {
  from <- which.min(abs(z))
  idx <- if (s > 0) from:length(z) else from:1L
  sz <- s * z[idx]
  k <- which(sz >= q)[1L]
  if (is.na(k) || k == 1L)
    return(NA_real_)
  a <- k - 1L
  while (a > 1L && sz[a - 1L] < sz[a])
    a <- a - 1L
  run <- idx[a:k]
  stats::spline(z[run], pv[run], method = "hyman", xout = s * q)$y
}

# One end of the interval of coefficient j in direction s: from the
# estimate (or the point of the profile `from`), a first trial `step` away
# (the Wald end), then secant steps on
# the signed root (at most four times as far as the last) until it passes
# q, and a root search between the last two points, each fit starting from
# the nearest point before it; the end carries the coefficients of the
# nearest point fitted as attribute `beta`. +-Inf, with a message, where
# the statistic stays below q as far as the fits go.
brEnd <- function(rd, j, s, step, q, level, method, lstar0,
                  from = list(b = rd$beta[j], z = 0, beta = rd$beta)) {
  inner <- from
  before <- NULL
  reached <- failed <- FALSE
  seen <- s * from$z
  for (k in seq_len(60)) {
    cur <- brShorter(rd, j, inner, s, step, method, lstar0, before)
    if (is.null(cur)) {
      failed <- TRUE
      break
    }
    seen <- c(seen, s * cur$z)
    step <- cur$step
    if (s * cur$z >= q) {
      reached <- TRUE
      break
    }
    rise <- s * (cur$z - inner$z)
    step <- if (rise > 0) min(max(1.25 * (q - s * cur$z) * step / rise, step / 4), 2 * step)
            else 2 * step
    before <- inner
    inner <- cur
  }
  side <- if (s < 0) "lower" else "upper"
  # fits that fail far out, where the statistic has stopped rising, end a
  # profile that never reaches q; failing while it rises says nothing
  flat <- length(seen) > 8L && all(diff(seen[length(seen) - 3:0]) <= 1e-8)
  # a fit that fails is no evidence of a flat profile: no end
  noEnd <- function(b, z) {
    warning(sprintf(paste("the constrained fits of %s fail beyond %.6g, where its %s statistic",
                          "is %.4g, below the %g quantile %.4g: its %s end is NA"),
                    names(rd$beta)[j], b, method, z, level, q, side),
            call. = FALSE)
    NA_real_
  }
  if (failed && !flat)
    return(noEnd(inner$b, s * inner$z))
  if (!reached) {
    message(sprintf("the %s statistic of %s stays below the %g quantile %s: its %s end is %s",
                    method, names(rd$beta)[j], level, "as far as the fits go", side,
                    if (s < 0) "-Inf" else "Inf"))
    return(s * Inf)
  }
  # each fit of the root search starts from the nearest points met, so that
  # the profile is followed continuously
  pts <- list(inner, cur)
  # the end, with the coefficients of the nearest point as attribute `beta`
  atEnd <- function(b)
    structure(b, beta = pts[[which.min(abs(vapply(pts, `[[`, 0, "b") - b))]]$beta)
  f <- function(b) {
    o <- order(abs(vapply(pts, `[[`, 0, "b") - b))
    r <- brSignedRoot(rd, j, b, brStarts(b, pts[[o[1L]]], pts[[o[2L]]]), method, lstar0)
    if (is.null(r))
      return(NA_real_)
    r$b <- b
    pts[[length(pts) + 1L]] <<- r
    s * r$z - q
  }
  # regula falsi, Illinois-style: the signed root is nearly linear in b,
  # so each secant lands close; halving the stale end's value keeps the
  # bracket shrinking from both sides
  lo <- inner$b
  glo <- s * inner$z - q
  hi <- cur$b
  ghi <- s * cur$z - q
  # the bracket's values themselves, for the search below (the Illinois
  # rule halves glo and ghi)
  vlo <- glo
  vhi <- ghi
  kept <- 0
  x <- hi
  for (k in seq_len(100)) {
    x <- (lo * ghi - hi * glo) / (ghi - glo)
    gx <- f(x)
    if (is.na(gx))
      break
    if (abs(gx) <= 1e-10 || abs(hi - lo) <= 1e-12 * max(1, abs(x)))
      return(atEnd(x))
    if (gx < 0) {
      lo <- x
      glo <- vlo <- gx
      if (kept < 0) ghi <- ghi / 2
      kept <- -1
    } else {
      hi <- x
      ghi <- vhi <- gx
      if (kept > 0) glo <- glo / 2
      kept <- 1
    }
  }
  # what the secants leave, bracketed; a fit that fails inside the bracket
  # leaves the end NA
  up <- lo < hi
  fr <- function(b) {
    v <- f(b)
    if (is.na(v)) stop("no fit")
    v
  }
  root <- tryCatch(stats::uniroot(fr, sort(c(lo, hi)), f.lower = if (up) vlo else vhi,
                                  f.upper = if (up) vhi else vlo,
                                  tol = 1e-10 * max(1, abs(x)))$root,
                   error = function(e) NULL)
  if (is.null(root)) noEnd(lo, q + vlo) else atEnd(root)
}

# What the joint iteration for the ends needs of the refits: the data as
# the native step takes them (codes NULL where the step is R's), the type's
# code, mu'' of the link, the positions of R's diagonal, and for a family
# with a dispersion the table of prior weights that its equation reads.
# NULL without coefficients.
brJointData <- function(rd) {
  d <- rd$d
  p <- ncol(d$x)
  if (!p || nrow(d$x) < p)
    return(NULL)
  codes <- rd$fam$codes
  mu2 <- if (!is.null(codes)) function(e) linkMuSecond(knownLinks[codes[2L]], e)
         else muSecondFun(rd$family, d$offset + drop(d$x %*% rd$beta))
  list(x = d$x, y = asDouble(d$y), w = asDouble(d$weights), off = asDouble(d$offset),
       codes = codes, type = brTypeCode(rd$control$type), a = rd$control$a,
       tol = rd$tol, scratch = rd$scratch$ptr, p = p, mu2 = mu2,
       pen = if (is.null(rd$a)) 0 else rd$a, diag = seq.int(1L, by = p + 1L, length.out = p),
       mt = if (rd$fam$disp) brWeightTable(d$weights[d$weights > 0]),
       native = !is.null(codes) && !rd$fam$disp)
}

# One step's pieces at beta: the linear predictor, the step
# d = F^-1 (U + A), the factor R of F = X'WX / phi, and with `lstar`
# l* = l + a log|F| (a = 0 where the type has none); NULL where beta is
# outside the family's range or F is singular. The dispersion phi (1
# without one) solves its own equation at beta's means, as in the fitter's
# iteration: it is profiled out, and l* its maximum over phi where l* is
# what the type maximises. Natively where the step is native (in one call
# without a dispersion), otherwise from the first state of the fitter's own
# iteration.
brJointEval <- function(rd, jd, beta, lstar = TRUE) {
  # without a dispersion, all of it in one native pass
  if (isTRUE(jd$native)) {
    e <- .Call(.native$brJointPoint, jd, beta, FALSE)
    if (!is.null(e))
      e$phi <- 1
    return(e)
  }
  disp <- !is.null(jd$mt)
  if (is.null(jd$codes)) {
    eta <- jd$off + drop(jd$x %*% beta)
    control <- rd$control
    control$maxit <- 1L
    it <- tryCatch(brIterate(jd$x, jd$y, jd$w, jd$off, eta, beta, rd$family, rd$fam, control,
                             rd$tol, control$type, TRUE), error = function(e) NULL)
    if (is.null(it) || length(it$keep) < jd$p)
      return(NULL)
    R <- it$last$qr$R
    logdet <- 2 * sum(log(abs(R[jd$diag])))
    mu <- rd$family$linkinv(eta)
    # the dispersion that the iteration's first state solved at eta (the
    # fit returns the one at its step's end)
    phi <- 1
    if (disp) {
      phi <- brPhiSolve(rd$fam, brWorking(rd$family, rd$fam, eta, mu, jd$y, jd$w)$q, jd$mt,
                        jd$p, rd$control$type, rd$control$a)
      if (!is.finite(phi) || phi <= 0)
        return(NULL)
    }
    return(list(eta = eta, d = it$last$qr$coefficients - beta, R = R / sqrt(phi), phi = phi,
                lstar = if (lstar) brPenalised(rd$family, rd$fam, jd$y, mu, jd$w, phi, jd$p,
                                               logdet, jd$pen)))
  }
  pt <- .Call(.native$brFamilyEta, jd$x, beta, jd$off, jd$y, jd$w, jd$codes, lstar || disp)
  if (!pt$valid)
    return(NULL)
  phi <- 1
  if (disp) {
    phi <- brPhiSolve(rd$fam, pt$qsum, jd$mt, jd$p, rd$control$type, rd$control$a)
    if (!is.finite(phi) || phi <= 0)
      return(NULL)
  }
  st <- .Call(.native$brFamilyStep, jd$x, jd$y, jd$w, pt$eta, jd$off, jd$codes, jd$type, jd$a,
              phi, FALSE, FALSE, jd$tol, FALSE, jd$scratch)$step
  if (is.null(st) || !all(is.finite(st$coefficients)))
    return(NULL)
  logdet <- 2 * sum(log(abs(st$R[jd$diag])))
  list(eta = pt$eta, d = st$coefficients, R = if (disp) st$R / sqrt(phi) else st$R, phi = phi,
       lstar = if (lstar) if (disp) brPenalised(rd$family, rd$fam, jd$y, rd$family$linkinv(pt$eta),
                                                jd$w, phi, jd$p, logdet, jd$pen)
                          else -pt$qsum / 2 + jd$pen * logdet)
}

# The working weights' derivatives in eta, w' = m mu' (2 mu'' / V - mu'^2 V' / V^2),
# over the dispersion phi: those of F = X'WX / phi
brWeightSlope <- function(rd, jd, eta, phi = 1) {
  family <- rd$family
  mu <- family$linkinv(eta)
  mu1 <- family$mu.eta(eta)
  V <- family$variance(mu)
  dw <- jd$w * mu1 * (2 * jd$mu2(eta) / V - mu1^2 * rd$fam$dV(mu) / V^2)
  dw[!is.finite(dw)] <- 0
  dw / phi
}

# The joint iteration's pieces at the estimate: brJointEval() there, with
# C = F^-1 and the working weights' derivatives dw; NULL where jd is (a
# family with a dispersion) or the step fails there.
brJointStart <- function(rd, jd) {
  # natively with the weights' derivatives in the same pass
  e0 <- if (isTRUE(jd$native)) .Call(.native$brJointPoint, jd, rd$beta, TRUE)
        else if (!is.null(jd)) brJointEval(rd, jd, rd$beta)
  if (!is.null(e0)) {
    if (is.null(e0$phi))
      e0$phi <- 1
    e0$C <- chol2inv(e0$R)
    if (is.null(e0$dw))
      e0$dw <- brWeightSlope(rd, jd, e0$eta, e0$phi)
  }
  e0
}

# The profile's path from the estimate, to second order in u, the distance
# in standard errors along the tangent t = c_j / sqrt(C_jj) (C = F^-1):
# with g = -X' (w' (X t)^2), the likelihood's third derivative twice along
# t, the path bends by u^2 / 2 times v, C g projected off coefficient j,
# and the profile's third derivative t'g skews its signed root to
# u sqrt(1 - k u) with k = t'g / 3. The score statistic's root keeps no
# u^2 term (C_jj grows along the path as the score falls): k = 0.
# e0: brJointStart().
brJointPath <- function(jd, e0, j, method) {
  cj <- e0$C[, j]
  t <- cj / sqrt(cj[j])
  g <- -drop(crossprod(jd$x, e0$dw * drop(jd$x %*% t)^2))
  cg <- drop(e0$C %*% g)
  list(t = t, v = cg - cj * cg[j] / cj[j], k = if (method == "profile") sum(t * g) / 3 else 0)
}

# The point of that path from beta0 whose signed root is s q: its u, and
# the coefficients there, u stretched by `stretch`
brPathPoint <- function(beta0, path, s, q, stretch = 1) {
  k <- path$k
  u <- s * q
  for (i in 1:3)
    u <- u - (u^2 - k * u^3 - q^2) / (2 * u - 3 * k * u^2)
  # a skew that large is beyond the expansion: within a factor of two of
  # the Wald end, on its side
  u <- s * if (is.finite(u) && s * u > 0) min(max(s * u, q / 2), 2 * q) else q
  u <- u * stretch
  list(u = u, beta = beta0 + u * path$t + u^2 / 2 * path$v)
}

# Whether the joint iteration's point beta is a peak of the penalised
# likelihood over the coefficients other than j: the iteration settles
# wherever their score vanishes, saddles included (where the constrained
# likelihood has two peaks, between them). A saddle bends upwards where
# the information is weakest, as the likelihood flattens under
# separation: the curvature along the information's weakest direction
# among the others (columns scaled), from a difference of the gradient
# F d, must be negative. Natively, bounds on the Hessian of l* that show
# it negative definite come first, where they hold (for the canonical
# links mostly), without the curvature's second evaluation. e:
# brJointEval() at `at`, next to beta, if at hand.
brOnPeak <- function(rd, jd, j, beta, e = NULL, at = beta) {
  if (isTRUE(jd$native))
    return(.Call(.native$brJointPeak, jd, as.integer(j), if (is.null(e)) beta else at, TRUE, TRUE))
  if (is.null(e)) {
    at <- beta
    e <- brJointEval(rd, jd, beta, FALSE)
  }
  if (is.null(e))
    return(FALSE)
  free <- seq_along(beta)[-j]
  if (!length(free))
    return(TRUE)
  F <- crossprod(e$R)
  sc <- 1 / sqrt(diag(F)[free])
  ev <- eigen(F[free, free, drop = FALSE] * outer(sc, sc), symmetric = TRUE)
  v <- numeric(length(beta))
  v[free] <- sc * ev$vectors[, length(free)]
  # as |R v|^2, which cannot round below zero where F is nearly singular
  vFv <- sum(drop(e$R %*% v)^2)
  h <- 1e-5 / sqrt(vFv)
  moved <- brJointEval(rd, jd, at + h * v, FALSE)
  if (is.null(moved))
    return(FALSE)
  bend <- sum(v * (drop(crossprod(moved$R) %*% moved$d) - drop(F %*% e$d))) / h
  bend < 0
}

# Both ends of the interval of coefficient j by the joint iteration, each
# NULL where it does not settle, each from brPathPoint(). What the path
# leaves out is mostly the curvature of the penalty, and of the
# adjustment, which F leaves out: it stretches both sides alike, and much
# as it does the other coefficients: each end starts as much further out
# as the last one found turned out to be (`stretch`, returned as the
# attribute of the ends). Each end carries its brEndOff() as attribute
# `off`, and its coefficients as `beta`. e0: brJointStart().
brJointEnds <- function(rd, jd, e0, j, q, method, lstar0, stretch = 1) {
  path <- brJointPath(jd, e0, j, method)
  ends <- lapply(c(-1, 1), function(s) {
    pt <- brPathPoint(rd$beta, path, s, q, stretch)
    end <- brJointTry(jd, brJointEnd(rd, jd, j, s, q, method, lstar0, pt$beta, path$t[j],
                                     peak = method == "profile"))
    if (is.null(end) || method == "profile" &&
        !(if (is.null(attr(end, "peak"))) brOnPeak(rd, jd, j, end, attr(end, "eval"), attr(end, "at"))
          else attr(end, "peak")))
      return(NULL)
    stretch <<- stretch * min(max((end[j] - rd$beta[j]) / (pt$u * path$t[j]), 0.5), 2)
    structure(end[j], off = brEndOff(rd, path, e0$R, j, end), beta = c(end))
  })
  structure(ends, stretch = stretch)
}

# The points of the profile of coefficient j in direction s whose signed
# roots are s times `targets` (increasing), each by the joint iteration:
# the first from the path, each later one from the line through the last
# two points, at its target, each to 1e-6 rather than 1e-8, the others to
# 1e-5 of theirs (the profile is read by interpolation, whose error is far
# larger): two steps a point rather than three. They stop at the first that
# does not settle (attribute `settled`: how many targets did).
brJointTrace <- function(rd, jd, e0, j, s, targets, method, lstar0) {
  path <- brJointPath(jd, e0, j, method)
  pts <- list(list(b = rd$beta[j], z = 0, beta = rd$beta))
  settled <- 0L
  for (z in targets) {
    n <- length(pts)
    start <- if (n == 1L) brPathPoint(rd$beta, path, s, z)$beta
             else pts[[n]]$beta + (pts[[n]]$beta - pts[[n - 1L]]$beta) *
                  ((s * z - pts[[n]]$z) / (pts[[n]]$z - pts[[n - 1L]]$z))
    beta <- brJointTry(jd, brJointEnd(rd, jd, j, s, z, method, lstar0, start, path$t[j],
                                      c(1e-6, 1e-5)))
    if (is.null(beta))
      break
    settled <- settled + 1L
    pts[[n + 1L]] <- list(b = beta[j], z = s * z, beta = c(beta), eval = attr(beta, "eval"),
                          at = attr(beta, "at"))
  }
  # where the profile flattens the points spread out in b, too far apart to
  # be read by interpolation: between two more than twice as far apart as
  # on a quadratic profile, a point at the mean of their signed roots, from
  # the mean of the two, up to three times over
  se <- path$t[j]
  for (depth in 1:3) {
    mid <- list()
    for (i in seq_len(length(pts) - 1L)) {
      lo <- pts[[i]]
      hi <- pts[[i + 1L]]
      if (abs(hi$b - lo$b) <= 2 * abs(hi$z - lo$z) * se)
        next
      z <- abs(lo$z + hi$z) / 2
      beta <- brJointTry(jd, brJointEnd(rd, jd, j, s, z, method, lstar0, (lo$beta + hi$beta) / 2,
                                        se, c(1e-6, 1e-5)))
      if (!is.null(beta) && s * (beta[j] - lo$b) > 0 && s * (hi$b - beta[j]) > 0)
        mid[[length(mid) + 1L]] <- list(b = beta[j], z = s * z, beta = c(beta))
    }
    if (!length(mid))
      break
    pts <- c(pts, mid)
    pts <- pts[order(abs(vapply(pts, `[[`, 0, "z")))]
  }
  # a saddle, once the profile branches, stays one further out: where the
  # outermost point is no peak, the walk takes the whole side
  far <- pts[[which.max(abs(vapply(pts, `[[`, 0, "z")))]]
  if (method == "profile" && length(pts) > 1L && !brOnPeak(rd, jd, j, far$beta, far$eval, far$at))
    return(structure(pts[1L], settled = 0L))
  structure(pts, settled = settled)
}

# The joint iteration's `end` (a promise), NULL where R's iteration fails
# with an error; the native one checks its arguments only
brJointTry <- function(jd, end) {
  if (isTRUE(jd$native))
    return(end)
  tryCatch(end, error = function(e) NULL)
}

# One end of the interval of coefficient j in direction s, found with the
# other coefficients in one Newton-type iteration (Venzon and Moolgavkar,
# 1988) from `start`: the other components of the adjusted score at 0,
# and the signed root at s q, both linearised at each point with F for
# minus the derivative of the adjusted score. For the profile, the signed
# root is sqrt(2 (l*_0 - l*)), with gradient -(U + A) / root; for the
# score statistic, (U + A)_j sqrt(C_jj), with C_jj's own gradient, which
# moves it as much as the score does. Each step is F^-1 (U + A) plus a
# multiple of C's column j, which leaves the other components' equations
# to the step. The iteration converges linearly, at the rate at which F
# misses the curvature, and one-step Anderson acceleration (as in the
# fitter's constrained fits) speeds it up. It stops where, at the
# contraction of the last two steps, what is left would move the end by
# less than 1e-8 (or 1e-10 of a standard error where that is smaller) and
# the others by less than 1e-6 of theirs: the end itself then needs no
# fit of its own (`acc`: those two tolerances). The coefficients there;
# NULL where it does not settle on an end beyond the estimate at which the
# statistic rises outwards, for the walk along the profile to find.
brJointEnd <- function(rd, jd, j, s, q, method, lstar0, start, se0, acc = c(1e-8, 1e-6),
                       peak = FALSE) {
  # natively without a dispersion, with brOnPeak() there at `peak`
  if (isTRUE(jd$native)) {
    end <- .Call(.native$brJointEnd, jd, as.integer(j), s, q, method == "profile", lstar0,
                 rd$beta[[j]], start, se0, acc, peak)
    if (is.null(end))
      return(NULL)
    beta <- end$beta
    names(beta) <- names(rd$beta)
    # as attributes set one by one, which structure() takes longer to set
    attr(beta, "at") <- end$at
    if (peak)
      attr(beta, "peak") <- end$peak
    return(beta)
  }
  b0 <- rd$beta[j]
  beta <- start
  step <- last <- dC <- NULL
  prev <- lastRatio <- 0
  halved <- 0
  for (it in seq_len(30)) {
    e <- brJointEval(rd, jd, beta, method == "profile")
    if (is.null(e)) {
      # outside the family's range: half the step, from the last point
      if (is.null(step) || halved >= 10)
        return(NULL)
      halved <- halved + 1
      step <- step / 2
      beta <- beta - step
      last <- NULL
      next
    }
    R <- e$R
    d <- e$d
    cj <- chol2inv(R)[, j]
    Rd <- drop(R %*% d)
    Uj <- sum(R[, j] * Rd)
    if (method == "profile") {
      h2 <- 2 * (lstar0 - e$lstar)
      if (!is.finite(h2) || h2 <= 0 || d[j] == 0)
        return(NULL)
      h <- sqrt(h2)
      # (U + A)' delta = root (root - q), with (U + A)' d = ||R d||^2
      mu <- (h * (h - q) - sum(Rd^2)) / d[j]
      # how far the end is along the profile, whose root has slope -U_j / root
      off <- abs(h - q) * h / abs(Uj)
    } else {
      sc <- sqrt(cj[j])
      # dC_jj / dbeta = -X' (w' (X c_j)^2), at the first point: it moves
      # little over the few steps that follow
      if (is.null(dC))
        dC <- -drop(crossprod(jd$x, brWeightSlope(rd, jd, e$eta, e$phi) * drop(jd$x %*% cj)^2))
      g <- -sc * drop(crossprod(R, R[, j])) + Uj * dC / (2 * sc)
      mu <- (-s * q - Uj * sc - sum(g * d)) / sum(g * cj)
      off <- abs(Uj * sc + s * q) * cj[j] / abs(sum(g * cj))
    }
    delta <- d + mu * cj
    # where the profile is flat the linearised root sends the end far out:
    # at most twice as far from the estimate as it is, and a standard error
    reach <- abs(beta[j] - b0) + se0
    if (!is.finite(delta[j]) || abs(delta[j]) > reach)
      delta <- delta * (reach / abs(delta[j]))
    Rdelta <- drop(R %*% delta)
    size <- sqrt(sum(Rdelta^2))
    if (!is.finite(size))
      return(NULL)
    ratio <- if (prev > 0) size / prev else Inf
    # past the first ten steps, a step no shorter than the last: not settling
    if (it > 10 && ratio >= 1)
      return(NULL)
    # the contraction of the last two steps, as the fitter measures it
    rho <- max(ratio, lastRatio)
    lastRatio <- if (is.finite(ratio)) ratio else 0
    prev <- size
    halved <- 0
    step <- delta
    if (!is.null(last)) {
      Rdd <- drop(R %*% (delta - last$delta))
      gam <- sum(Rdelta * Rdd) / sum(Rdd^2)
      if (is.finite(gam))
        step <- delta - gam * (beta - last$beta + delta - last$delta)
    }
    last <- list(beta = beta, delta = delta)
    beta <- beta + step
    tail <- if (rho < 0.5) rho / (1 - rho) else Inf
    tol <- acc[1L] * min(1, 100 * sqrt(cj[j]))
    # the step must also take the end as far as the statistic says it is
    # off: where the profile is flat, F sends it to the others instead
    if ((size <= 1e-12 || tail * size <= acc[2L] && tail * abs(delta[j]) <= tol) &&
        isTRUE(off <= 10 * abs(delta[j]) + tol)) {
      # the end lies beyond the estimate, where the statistic rises outwards
      if (s * (beta[j] - b0) <= 0 || s * Uj >= 0)
        return(NULL)
      # with the last evaluation, for brOnPeak()
      return(structure(beta, eval = e, at = last$beta))
    }
  }
  NULL
}

brEndNames <- function(level) {
  # the default level's, without format(), which takes long to make them
  if (identical(level, 0.95))
    return(c("2.5 %", "97.5 %"))
  a <- (1 - level) / 2
  paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

#' @rdname biasReducedFit-inference
#' @importFrom stats confint
#' @export
confint.biasReducedFit <- function(object, parm, level = 0.95, method = NULL, ...) {
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  if (identical(method, "wald") || identical(object$type, "correction"))
    return(stats::confint.default(object, parm, level, ...))
  rd <- brRefitData(object)
  method <- brMethod(object, rd, method)
  if (method == "wald")
    return(stats::confint.default(object, parm, level, ...))
  idx <- brParm(if (missing(parm)) NULL else parm, names(object$coefficients), names(rd$beta))
  q <- sqrt(stats::qchisq(level, 1))
  jd <- brJointData(rd)
  all <- seq_along(rd$beta)
  if (method == "score" || length(idx) == length(all))
    return(`attr<-`(brEnds(object, rd, jd, idx, q, level, method), "far", NULL))
  # whether ends are checked for a lower peak, and from which starts,
  # depends on every coefficient's ends: where only some are asked for,
  # the ends of all, as confint(fit) finds them, so that no end depends on
  # which are asked for (the others' messages muffled); the joint
  # iteration's alone where none is checked
  ends <- brEnds(object, rd, jd, all, q, level, method, jointOnly = TRUE)
  if (attr(ends, "far"))
    ends <- brEnds(object, rd, jd, all, q, level, method, quiet = all[-idx])
  ends[idx, , drop = FALSE]
}

# The ends of the intervals of coefficients idx (indices into the kept
# ones) at the quantile q, with attribute `far`: whether one may lie on
# the lower of two peaks of the constrained penalised likelihood, when all
# are checked (brHigherEnd()); with `jointOnly`, the joint iteration's
# ends alone, unchecked, `far` TRUE also where one is missing. The walk's
# messages and warnings for the coefficients `quiet` are muffled.
brEnds <- function(object, rd, jd, idx, q, level, method, jointOnly = FALSE, quiet = integer()) {
  hush <- function(j, expr) if (j %in% quiet) suppressWarnings(suppressMessages(expr)) else expr
  m <- length(idx)
  # the estimate's penalised likelihood and information, for the joint
  # iteration; each end that it does not find is the walk's, which first
  # steps to the Wald end
  se <- NULL
  stretch <- 1
  ends <- matrix(NA_real_, m, 2L, dimnames = list(names(rd$beta)[idx], brEndNames(level)))
  # natively, the estimate's evaluation and all the coefficients' joint
  # ends in one call, and the walk for the coefficients with an end that
  # it leaves
  nat <- if (isTRUE(jd$native))
    .Call(.native$brJointEnds, jd, NULL, NULL, as.integer(idx), q, method == "profile", NULL,
          rd$beta, stretch)
  native <- !is.null(nat)
  e0 <- if (!native) brJointStart(rd, jd)
  lstar0 <- if (method == "profile") if (native) nat$lstar0 else if (!is.null(e0)) e0$lstar
                                     else brLstar0(rd)
  # whether an end may lie on the lower of two peaks (brHigherEnd()): one
  # of the walk, or one far from its path, where the profile is far from
  # quadratic (in large samples the ends lie within a hundredth or so)
  far <- FALSE
  # the coefficients at each end, where known: lower ends first
  at <- vector("list", 2L * m)
  if (native) {
    ends[] <- nat$ends
    far <- any(nat$off > 0.1, na.rm = TRUE)
    at <- lapply(seq_along(at), function(i) nat$betas[, i])
  }
  for (k in if (native) which(is.na(ends[, 1L]) | is.na(ends[, 2L])) else seq_len(m)) {
    j <- idx[k]
    joint <- if (!is.null(e0) && !native)
      brJointEnds(rd, jd, e0, j, q, method, lstar0, stretch)
    if (!is.null(joint))
      stretch <- attr(joint, "stretch")
    for (side in 1:2) {
      if (!is.null(joint[[side]])) {
        ends[k, side] <- joint[[side]]
        far <- far || isTRUE(attr(joint[[side]], "off") > 0.1)
        at[[k + (side - 1L) * m]] <- attr(joint[[side]], "beta")
      }
      far <- far || is.na(ends[k, side])
      if (!is.na(ends[k, side]) || jointOnly)
        next
      if (is.null(se))
        se <- sqrt(diag(stats::vcov(object, complete = FALSE)))
      step <- if (is.finite(se[j]) && se[j] > 0) se[j] * q else max(abs(rd$beta[j]), 1)
      end <- hush(j, brEnd(rd, j, c(-1, 1)[side], step, q, level, method, lstar0))
      ends[k, side] <- end
      at[k + (side - 1L) * m] <- list(attr(end, "beta"))
    }
  }
  if (jointOnly || method != "profile" || !far)
    return(structure(ends, far = far))
  # a profile far from quadratic for one coefficient, as in small samples,
  # can bend less for another and still branch: every end is checked from
  # the others' ends as they stand, until none moves (at most three rounds)
  V <- stats::vcov(object, complete = FALSE)
  others <- lapply(seq_along(at), function(i) list(k = idx[(i - 1L) %% m + 1L], beta = at[[i]]))
  for (round in 1:3) {
    moved <- FALSE
    for (k in seq_len(m))
      for (side in 1:2) {
        b <- hush(idx[k], brHigherEnd(rd, idx[k], c(-1, 1)[side], ends[k, side], q, level, method,
                                      lstar0, V, others[-c(k, k + m)]))
        if (!identical(c(b), c(ends[k, side]))) {
          ends[k, side] <- b
          others[[k + (side - 1L) * m]]$beta <- attr(b, "beta")
          moved <- TRUE
        }
      }
    if (!moved)
      break
  }
  structure(ends, far = TRUE)
}

# The distance of the end `beta` of coefficient j from the point of its
# profile's path (brJointPath()) at the same distance from the estimate,
# in the metric of the information there (R'R); small where the profile
# is nearly quadratic, as in large samples
brEndOff <- function(rd, path, R, j, beta) {
  u <- (beta[j] - rd$beta[j]) / path$t[j]
  norm2(drop(R %*% (beta - rd$beta - u * path$t - u^2 / 2 * path$v)))
}

# Under separation the penalised likelihood over the other coefficients
# can have two peaks, whose order changes along the profile: an end found
# by following one of them from the estimate can lie on the lower, where
# the profile (the higher) is still below q, and the end is further out.
# The fit at the end b of side s from the Wald line, from the estimate,
# and from the other coefficients' ends, which lie towards each direction
# of separation (`others`, a list of list(k, beta): the coefficient and
# the coefficients at its end, NULL where not found): from their
# coefficients, and from the estimate with coefficient k at its end; where
# any peak is higher, the walk on from it (brEnd()), up to five times. The
# end, where it moved with brEnd()'s attribute `beta`; V: the fit's
# covariance matrix of the kept coefficients.
brHigherEnd <- function(rd, j, s, b, q, level, method, lstar0, V, others) {
  for (round in 1:5) {
    if (!is.finite(b))
      return(b)
    est <- rd$beta
    est[j] <- b
    line <- rd$beta + (b - rd$beta[j]) * V[, j] / V[j, j]
    starts <- list(line, est)
    for (o in others)
      if (!is.null(o$beta) && all(is.finite(o$beta))) {
        # and the estimate with just that end's own coefficient moved
        e1 <- est
        e1[o$k] <- o$beta[o$k]
        o$beta[j] <- b
        starts <- c(starts, list(o$beta, e1))
      }
    r <- brSignedRoot(rd, j, b, starts, method, lstar0)
    if (is.null(r) || s * r$z >= q - 1e-6)
      return(b)
    step <- abs(b - rd$beta[j]) * (q - s * r$z) / max(s * r$z, q / 4)
    b <- brEnd(rd, j, s, step, q, level, method, lstar0, list(b = b, z = r$z, beta = r$beta))
  }
  b
}

# The statistic of the coefficients `fixed` at 0 within the fit of rd, from
# `start`: the penalised likelihood ratio against lstar1, the penalised
# log-likelihood at the estimate, or the adjusted score statistic.
brNestedStat <- function(rd, fixed, start, lstar1) {
  fit <- brConstrainedFit(rd, fixed, 0, start)
  if (is.null(fit))
    fit <- brConstrainedFit(rd, fixed, 0, rd$beta)
  if (is.null(fit))
    return(NA_real_)
  if (is.null(rd$a)) fit$stat else max(2 * (lstar1 - fit$lstar), 0)
}

brStatName <- function(rd) if (is.null(rd$a)) "Adj. score" else "PLR"

#' @rdname biasReducedFit-inference
#' @importFrom stats anova
#' @export
anova.biasReducedFit <- function(object, ..., dispersion = NULL, test = NULL) {
  dots <- list(...)
  isFit <- vapply(dots, inherits, NA, "biasReducedFit")
  if (!any(isFit))
    return(NextMethod())
  fits <- c(list(object), dots[isFit])
  if (any(vapply(fits, inherits, NA, "biasReducedDB")))
    brNoRefits("anova")
  kept <- lapply(fits, function(f) names(stats::coef(f))[!is.na(stats::coef(f))])
  ord <- order(lengths(kept))
  fits <- fits[ord]
  kept <- kept[ord]
  same <- function(get) all(vapply(fits[-1L], function(f) identical(get(f), get(fits[[1L]])), NA))
  if (!same(function(f) f$type) || !same(function(f) c(f$family$family, f$family$link)) ||
      !same(function(f) unname(f$y)) || !same(function(f) unname(f$prior.weights)) ||
      !same(function(f) if (any(f$offset != 0)) unname(f$offset)))
    stop("the fits must be of the same type, family, link, response, weights and offset",
         call. = FALSE)
  m <- length(fits)
  xs <- lapply(fits, stats::model.matrix)
  stat <- df <- p <- rep(NA_real_, m)
  name <- NULL
  for (k in seq_len(m)[-1L]) {
    small <- kept[[k - 1L]]
    big <- kept[[k]]
    if (!all(small %in% big) || length(small) == length(big) ||
        !isTRUE(all.equal(unname(xs[[k - 1L]][, small, drop = FALSE]),
                          unname(xs[[k]][, small, drop = FALSE]))))
      stop("the fits are not nested: each model's coefficients must be among the next larger one's",
           call. = FALSE)
    rd <- brRefitData(fits[[k]], xs[[k]])
    name <- brStatName(rd)
    fixed <- which(!big %in% small)
    start <- rd$beta
    start[small] <- stats::coef(fits[[k - 1L]])[small]
    lstar1 <- if (!is.null(rd$a)) brLstar0(rd)
    stat[k] <- brNestedStat(rd, fixed, start, lstar1)
    df[k] <- length(fixed)
    p[k] <- stats::pchisq(stat[k], df[k], lower.tail = FALSE)
  }
  tab <- data.frame(vapply(fits, `[[`, 0, "df.residual"), vapply(fits, `[[`, 0, "deviance"),
                    df, stat, p)
  names(tab) <- c("Resid. Df", "Resid. Dev", "Df", name, "Pr(>Chi)")
  rownames(tab) <- as.character(seq_len(m))
  forms <- vapply(fits, function(f) paste(deparse(stats::formula(f)), collapse = " "), "")
  structure(tab, heading = c(sprintf("%s tests of nested bias-reduced fits (type \"%s\")\n",
                                     if (name == "PLR") "Penalised likelihood ratio"
                                     else "Adjusted score", object$type),
                             paste0("Model ", seq_len(m), ": ", forms, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# drop1(test = "PLR"): each term's statistic within the fit
brDropTerms <- function(object, tab) {
  x <- stats::model.matrix(object)
  rd <- brRefitData(object, x)
  assign <- attr(x, "assign")[!is.na(stats::coef(object))]
  labels <- attr(stats::terms(object), "term.labels")
  lstar1 <- if (!is.null(rd$a)) brLstar0(rd)
  # a term whose kept columns are not what dropping it removes (an aliased
  # column takes over) has no test here
  stat <- vapply(rownames(tab), function(term) {
    fixed <- which(assign == match(term, labels))
    df <- tab[term, "Df"]
    if (!length(fixed) || is.na(df) || df != length(fixed)) NA_real_
    else brNestedStat(rd, fixed, rd$beta, lstar1)
  }, 0)
  tab[[brStatName(rd)]] <- stat
  tab[["Pr(>Chi)"]] <- stats::pchisq(stat, tab$Df, lower.tail = FALSE)
  attr(tab, "heading")[1L] <- sub("\n?$", sprintf("\n(%s tests within the model)\n",
    if (is.null(rd$a)) "adjusted score" else "penalised likelihood ratio"), attr(tab, "heading")[1L])
  tab
}
